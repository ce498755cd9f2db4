// The shell launch on platforms without the Windows shell: the program is started directly with
// its arguments (no shell in between, so nothing in the parameter text is interpreted), through a
// double fork so that it is never a child of the caller and cannot become its zombie.

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/command_line.h"
#include "platform/file_io.h"
#include "platform/win32.h"
#include "zko/strings.h"

extern char** environ;

namespace zkplatform {

namespace {

// What the grandchild reports through the error pipe when it could not start the program.
struct LaunchFailure {
    int stage;  // 1: changing to the working directory, 2: executing the program
    int error;  // errno
};

HINSTANCE shellResult(INT_PTR code) {
    return reinterpret_cast<HINSTANCE>(code);
}

bool verbAccepted(const std::wstring& verb) {
    std::wstring lower;
    for (wchar_t c : verb)
        lower += (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c;
    return lower.empty() || lower == L"open" || lower == L"runas";
}

int shellErrorFor(const LaunchFailure& failure) {
    switch (failure.error) {
        case ENOENT:
            return failure.stage == 1 ? kShellPathNotFound : kShellFileNotFound;
        case ENOTDIR:
            return kShellPathNotFound;
        case EACCES:
        case EPERM:
            return kShellAccessDenied;
        case ENOEXEC:
            return kShellBadFormat;
        case ENOMEM:
        case EAGAIN:
            return kShellOutOfMemory;
        default:
            return kShellOutOfResources;
    }
}

// The paths to try for `file`: itself when it names a path, else each directory of PATH.
std::vector<std::string> programCandidates(const std::string& file) {
    if (file.find('/') != std::string::npos)
        return {file};
    const char* pathVariable = std::getenv("PATH");
    std::string path =
        (pathVariable && *pathVariable) ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> candidates;
    size_t start = 0;
    while (true) {
        size_t end = path.find(':', start);
        std::string directory = path.substr(start, end == std::string::npos ? end : end - start);
        if (directory.empty())
            directory = ".";
        candidates.push_back(directory + "/" + file);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return candidates;
}

void writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Runs in the grandchild, between fork and exec: async-signal-safe calls only.
[[noreturn]] void runProgram(const std::vector<std::string>& candidates, char* const* argv,
                             const char* directory, int errorFd, int maxFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &defaultAction, nullptr);
    }

    if (directory && ::chdir(directory) != 0) {
        LaunchFailure failure{1, errno};
        writeAll(errorFd, &failure, sizeof failure);
        _exit(127);
    }

    // Descriptors of the caller (sockets, files, pipes) must not leak into the program.
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
    {
        for (int fd = 3; fd < maxFd; ++fd) {
            if (fd != errorFd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }

    int lastError = ENOENT;
    bool accessDenied = false;
    for (const std::string& candidate : candidates) {
        ::execve(candidate.c_str(), argv, environ);
        lastError = errno;
        if (lastError == EACCES) {
            accessDenied = true;
        } else if (lastError != ENOENT && lastError != ENOTDIR) {
            break;
        }
    }
    LaunchFailure failure{
        2, accessDenied && (lastError == ENOENT || lastError == ENOTDIR) ? EACCES : lastError};
    writeAll(errorFd, &failure, sizeof failure);
    _exit(127);
}

HINSTANCE launch(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                 const wchar_t* directory) {
    if (!verbAccepted(verb ? verb : L""))
        return shellResult(kShellNoAssociation);
    const std::string program = zko::toAnsi(file ? file : L"");
    if (program.empty())
        return shellResult(kShellFileNotFound);

    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    const std::vector<std::string> candidates = programCandidates(program);
    std::vector<std::string> arguments{program};
    for (const std::wstring& argument : splitCommandLine(parameters))
        arguments.push_back(zko::toAnsi(argument.c_str()));
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string workingDirectory = zko::toAnsi(directory ? directory : L"");
    const char* workingDirectoryOrNull =
        workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    long openMax = ::sysconf(_SC_OPEN_MAX);
    const int maxFd = (openMax <= 0 || openMax > 65536) ? 65536 : static_cast<int>(openMax);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return shellResult(kShellOutOfResources);

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return shellResult(kShellOutOfMemory);
    }
    if (intermediate == 0) {
        ::close(errorPipe[0]);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            LaunchFailure failure{2, errno};
            writeAll(errorPipe[1], &failure, sizeof failure);
            _exit(127);
        }
        if (grandchild > 0)
            _exit(0);  // the program is adopted by init and reaped there
        runProgram(candidates, argv.data(), workingDirectoryOrNull, errorPipe[1], maxFd);
    }

    ::close(errorPipe[1]);
    // The pipe closes without data when the program has been executed (close-on-exec).
    LaunchFailure failure{0, 0};
    size_t received = 0;
    while (received < sizeof failure) {
        ssize_t n = ::read(errorPipe[0], reinterpret_cast<char*>(&failure) + received,
                           sizeof failure - received);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received += static_cast<size_t>(n);
    }
    ::close(errorPipe[0]);
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    if (received == sizeof failure)
        return shellResult(shellErrorFor(failure));
    if (received != 0)
        return shellResult(kShellOutOfResources);
    return shellResult(kShellStarted);
}

}  // namespace

HINSTANCE ShellExecuteW(HWND, const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                        const wchar_t* directory, int) {
    return launch(verb, file, parameters, directory);
}

HINSTANCE ShellExecuteA(HWND, const char* verb, const char* file, const char* parameters,
                        const char* directory, int) {
    if (file && std::string(file) == "xcopy") {
        // There is no xcopy here: the copy the command line asks for is carried out in place,
        // before the call returns (docs/internals/platform.md).
        if (!verbAccepted(zko::toUnicode(verb ? verb : "").ToStdWstring()))
            return shellResult(kShellNoAssociation);
        const std::wstring wide = zko::toUnicode(parameters ? parameters : "").ToStdWstring();
        const std::vector<std::wstring> arguments = splitCommandLine(wide.c_str());
        std::vector<std::string> paths;
        bool overwrite = false;
        for (const std::wstring& argument : arguments) {
            if (argument == L"/Y" || argument == L"/y")
                overwrite = true;
            else
                paths.push_back(zko::toAnsi(argument.c_str()));
        }
        if (!overwrite || paths.size() != 2)
            return shellResult(kShellFileNotFound);
        if (!copyMatchingFiles(paths[0], paths[1]))
            return shellResult(kShellPathNotFound);
        return shellResult(kShellStarted);
    }
    const wxString wideVerb = zko::toUnicode(verb ? verb : "");
    const wxString wideFile = zko::toUnicode(file ? file : "");
    const wxString wideParameters = zko::toUnicode(parameters ? parameters : "");
    const wxString wideDirectory = zko::toUnicode(directory ? directory : "");
    return launch(wideVerb.wc_str(), wideFile.wc_str(), wideParameters.wc_str(),
                  wideDirectory.wc_str());
}

}  // namespace zkplatform

#endif  // !_WIN32
