// Test helper of the Windows tests: takes the run lock at its first argument, then creates the
// file named by its second and holds the lock until it is ended (at most 120 s).
#include <windows.h>

#include <fstream>

#include "platform/run_lock.h"

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    zkplatform::RunLock lock;
    if (lock.tryAcquire(argv[1]) != zkplatform::RunLock::kTaken)
        return 1;
    std::ofstream(argv[2]) << "held\n";
    ::Sleep(120 * 1000);
    return 0;
}
