#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace zkhosttest {

struct Outcome {
    int exitCode = -1;
    std::string out;  // standard output and standard error
};

// Runs a shell command line and collects what it prints and its exit code.
inline Outcome runCommand(const std::string& command) {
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

}  // namespace zkhosttest
