// Test helper of the Windows tests, started in a console of its own: installs the console control
// handler, sends Ctrl-C to its console, and writes the signal number its handler was told into the
// file named by its argument (at most 30 s).
#include <windows.h>

#include <atomic>
#include <fstream>

#include "platform/console_control.h"

namespace {
std::atomic<int> g_number{0};
}

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    if (!zkplatform::installConsoleControlHandler([](int number) { g_number = number; }))
        return 3;
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        return 4;
    for (int i = 0; i < 3000 && g_number.load() == 0; ++i)
        ::Sleep(10);
    std::ofstream(argv[1], std::ios::binary) << g_number.load() << "\n";
    return 0;
}
