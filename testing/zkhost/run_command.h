#pragma once
// Helpers of the tests that run zkhost (or any command line) as a whole process: the zkhost
// tests and the fault matrix of the update run.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace zkhosttest {

struct Outcome {
    int exitCode = -1;
    std::string out;  // standard output and standard error
};

// Sets the value of the line "key=..." of a configuration text (the first one after a line
// break) to `value`; false, and `ini` unchanged, when there is no such line.
inline bool setIniKey(std::string& ini, const std::string& key, const std::string& value) {
    const size_t at = ini.find("\n" + key + "=");
    if (at == std::string::npos)
        return false;
    ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, key + "=" + value);
    return true;
}

// The text of an installation's zkhost.ini with its update center at `center` (a URL prefix to
// "/simpleversion.rar" and "/registry.rar") and its plug-ins in `pluginDirectory`; empty when the
// text lacks one of those keys.
inline std::string withCenter(std::string ini, const std::string& center,
                              const std::string& pluginDirectory) {
    if (!setIniKey(ini, "SimpleVersionUrl", center + "/simpleversion.rar") ||
        !setIniKey(ini, "RegistryUrl", center + "/registry.rar") ||
        !setIniKey(ini, "PluginDirectory", pluginDirectory))
        return std::string();
    return ini;
}

// Runs a shell command line once and collects what it prints and its exit code.
inline Outcome runCommandOnce(const std::string& command) {
    Outcome r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        r.out.append(buffer.data(), n);
    int status = pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs a shell command line and collects what it prints and its exit code. A zkhost start that
// the test machine's display server refused (exit code 70 with zkhost's line, before anything of
// the run happened; seen now and then on a heavily loaded machine) is tried again, at most
// three times: it says nothing about the command under test. What the refused start printed
// (the toolkit's and Xlib's own words come before zkhost's line) goes to the test's output, so
// that the test log keeps the cause, which is not known yet (docs/internals/testing.md).
inline Outcome runCommand(const std::string& command) {
    Outcome r = runCommandOnce(command);
    for (int i = 0; i < 3 && r.exitCode == 70 &&
                    r.out.find("zkhost: cannot initialise the GUI toolkit") != std::string::npos;
         ++i) {
        const char* display = std::getenv("DISPLAY");
        std::printf("zkhost start refused by the display %s, tried again; it printed:\n%s\n",
                    display ? display : "(none)", r.out.c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r = runCommandOnce(command);
    }
    return r;
}

// Starts a shell command line whose last command is exec'd, so that the pid returned is that
// command's own (signals sent to it reach it). Standard output and error go to `outputFile`.
// With `ownGroup` it leads a process group of its own, as a job started from a shell does, so
// that kill(-pid, signal) reaches it and its children as a terminal's Ctrl-C does.
inline pid_t startCommand(const std::string& command, const std::string& outputFile,
                          bool ownGroup = false) {
    const std::string line = "exec " + command;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ownGroup)
            ::setpgid(0, 0);
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0)
            ::_exit(127);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Waits at most `seconds` for the child to end and returns its exit code; -1 when it did not end
// in time (it is killed then) or ended by a signal.
inline int waitForExit(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls `condition` every few milliseconds until it holds or `seconds` have passed; whether it
// held.
template <typename Condition>
bool waitUntil(Condition condition, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zkhosttest
