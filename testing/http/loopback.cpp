#include "testing/http/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace httptest {

uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname then reads back which one it
    // took.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

namespace {

// True when a connection to 127.0.0.1:port is accepted.
bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::string loopbackGet(uint16_t port, const std::string& path, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // With HTTP/1.0 and no keep-alive the server closes after its answer, and that close is
        // what ends the read loop.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            // One deadline covers the whole answer. With 2000 ms, a server that sends a byte every
            // 100 ms is still cut off after 2 s.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            char buffer[4096];
            while (true) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    // What arrived so far is dropped, so a timeout can't be mistaken for a short
                    // answer.
                    answer.clear();
                    break;
                }
                pollfd p{fd, POLLIN, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(left));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready <= 0)
                    continue;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

void removeTree(const std::string& path) {
    // With an error code argument remove_all reports a failure there instead of throwing it.
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

std::string makeTempDirectory(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated
    // buffer. Prefix "upd" without TMPDIR gives the pattern /tmp/updXXXXXX.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return std::string();
    return std::string(buffer.data());
}

}  // namespace httptest

namespace httptest {

int startChild(const std::vector<std::string>& args, const std::string& outputFile) {
    // execve takes pointers to writable strings. Copies and pointers are made before the fork
    // because allocating memory in the child is not async-signal-safe, and the copies must not
    // change once their pointers are taken.
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only async-signal-safe calls between fork and exec.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never come. A changed
        // parent id reveals that case.
        if (::getppid() != parent)
            _exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Descriptors made by dup2 don't close on exec, so 0 to 2 reach the program while those
        // from 3 up are marked to close.
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            _exit(127);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), environ);
        // Reached only when execve failed. The caller already has a valid pid, so it learns of
        // this from exit status 127, not from -1.
        _exit(127);
    }
    return pid;
}

namespace {

bool reapWithin(pid_t pid, int timeoutMs, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const pid_t done = ::waitpid(pid, status, WNOHANG);
        // An error other than EINTR also ends the wait, since there is then no child left to wait
        // for.
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

void stopChild(int pid) {
    // startChild returns -1 on failure, and kill with 0 or a negative pid would signal a whole
    // group of processes.
    if (pid <= 0)
        return;
    int status = 0;
    ::kill(pid, SIGTERM);
    if (!reapWithin(pid, 5000, &status)) {
        ::kill(pid, SIGKILL);
        reapWithin(pid, 5000, &status);
    }
}

bool runChild(const std::vector<std::string>& args, const std::string& outputFile) {
    const int pid = startChild(args, outputFile);
    if (pid < 0)
        return false;
    int status = 0;
    // A program still running after 60 s is stopped and counts as failed.
    if (!reapWithin(pid, 60000, &status)) {
        stopChild(pid);
        return false;
    }
    // Death by a signal and any non-zero exit status, 127 from a failed start included, both give
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool listensOn(int pid, uint16_t port) {
    // /proc/net/tcp: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode",
    // addresses as hex "ADDR:PORT", state 0A for a listening socket.
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && local.compare(colon, 5, hexPort) == 0)
            inodes.push_back("socket:[" + inode + "]");
    }
    if (inodes.empty())
        return false;
    std::error_code error;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
         it.increment(error)) {
        char target[64];
        const ssize_t length = ::readlink(it->path().c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string link(target, static_cast<size_t>(length));
        for (const std::string& inode : inodes)
            if (link == inode)
                return true;
    }
    return false;
}

bool listeningSocketsVisible() {
    return ::access("/proc/net/tcp", R_OK) == 0 && ::access("/proc/self/fd", R_OK) == 0;
}

ServerChild startServer(const std::string& name,
                        const std::function<std::vector<std::string>(uint16_t port)>& commandLine,
                        const std::string& outputFile, const std::function<std::string()>& logs,
                        bool plainHttp) {
    ServerChild server;
    for (int attempt = 0; attempt < 5; ++attempt) {
        server.port = freeLoopbackPort();
        if (server.port == 0) {
            server.error = "no free loopback port";
            continue;
        }
        const std::vector<std::string> args = commandLine(server.port);
        const int pid = startChild(args, outputFile);
        if (pid < 0) {
            server.error = "cannot start " + args.front();
            return server;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            // Any answer shows that it listens (tinyproxy refuses a request without a host), if
            // the socket that answered is its own: a program that took the port meanwhile keeps
            // answering there while the server tries to bind, and gives up.
            const bool listening =
                plainHttp ? loopbackGet(server.port, "/", 1000).compare(0, 5, "HTTP/") == 0 &&
                                (listensOn(pid, server.port) || !listeningSocketsVisible())
                : listeningSocketsVisible() ? listensOn(pid, server.port)
                                            : accepts(server.port);
            if (listening) {
                server.pid = pid;
                server.error.clear();
                return server;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            int status = 0;
            reapWithin(pid, 5000, &status);
            server.error = name + " did not answer: " + logs();
            return server;
        }
        server.error = name + " ended at start: " + logs();
        // Another port only when this one was taken in the meantime.
        if (server.error.find("Address already in use") == std::string::npos)
            return server;
    }
    return server;
}

}  // namespace httptest
