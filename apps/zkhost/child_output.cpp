#include "apps/zkhost/child_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace zkhost {

void keepChildOutputAway(const std::string& logFile) {
#ifdef _WIN32
    // The C runtime's standard streams cannot be replaced there: the tools' lines stay in the
    // output (docs/internals/windows.md).
    (void)logFile;
#else
    const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int target = -1;
    if (!logFile.empty())
        target = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (target < 0)
        target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE* newOut = out >= 0 ? ::fdopen(out, "w") : nullptr;
    FILE* newErr = err >= 0 ? ::fdopen(err, "w") : nullptr;
    if (target < 0 || !newOut || !newErr) {
        // Nothing changes: better the tool's lines in the output than no output.
        if (newOut)
            std::fclose(newOut);
        else if (out >= 0)
            ::close(out);
        if (newErr)
            std::fclose(newErr);
        else if (err >= 0)
            ::close(err);
        if (target >= 0)
            ::close(target);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(target, 1);
    ::dup2(target, 2);
    ::close(target);
    std::setvbuf(newErr, nullptr, _IONBF, 0);
    stdout = newOut;  // glibc's standard streams can be replaced
    stderr = newErr;
#endif
}

}  // namespace zkhost
