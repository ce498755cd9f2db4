/*
 * Runs a private nginx for a test: picks a free port, writes a configuration into a temporary
 * directory, forks and execs the program, then polls the port until something HTTP comes back. The
 * constructor calls start() up to five times, and start() returns whether to stop trying, not
 * whether it worked. Success shows in pid_, which is set once an answer has arrived and on which
 * started() and stop() rely; failures leave their reason in error_. The access log, read back from
 * the directory, is the source for accessLog() and connectionsLogged(), so both need the directory
 * that the destructor removes last.
 */
#include "testing/http/nginx_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/http/loopback.h"

extern char** environ;

namespace httptest {

namespace {

// A file that cannot be opened gives an empty string, so callers can append logs that may not
// exist yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// nginx takes quoted strings; the paths used here never contain quotes or backslashes.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The log format ends with the connection number because connectionsLogged() takes what follows
// the last space. The caller's serverDirectives go in verbatim as the last lines of the server
// block, so each must carry its own semicolon or braces.
std::string configuration(const std::string& prefix, const std::string& root, uint16_t port,
                          const NginxOptions& options) {
    // With only one of the two set, the server speaks plain HTTP. The constructor sets tls_ by the
    // same test, which keeps the scheme in url() in step with the listen lines; change both
    // together.
    const bool tls = !options.certificate.empty() && !options.key.empty();
    const std::string ssl = tls ? " ssl" : "";
    std::ostringstream c;
    c << "daemon off;\n"
      << "master_process off;\n"
      << "worker_processes 1;\n"
      << "pid " << quoted(prefix + "/nginx.pid") << ";\n"
      << "error_log " << quoted(prefix + "/error.log") << " warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "    log_format requests '$request $status $connection';\n"
      << "    access_log " << quoted(prefix + "/access.log") << " requests;\n"
      << "    client_body_temp_path " << quoted(prefix + "/client_body") << ";\n"
      << "    proxy_temp_path " << quoted(prefix + "/proxy") << ";\n"
      << "    fastcgi_temp_path " << quoted(prefix + "/fastcgi") << ";\n"
      << "    uwsgi_temp_path " << quoted(prefix + "/uwsgi") << ";\n"
      << "    scgi_temp_path " << quoted(prefix + "/scgi") << ";\n"
      << "    default_type application/octet-stream;\n"
      << "    sendfile on;\n"
      << "    server {\n"
      << "        listen 127.0.0.1:" << port << ssl << ";\n";
    if (options.ipv6)
        c << "        listen [::1]:" << port << ssl << ";\n";
    if (tls)
        c << "        ssl_certificate " << quoted(options.certificate) << ";\n"
          << "        ssl_certificate_key " << quoted(options.key) << ";\n";
    c << "        server_name localhost;\n"
      << "        root " << quoted(root) << ";\n"
      << options.serverDirectives << "\n"
      << "    }\n"
      << "}\n";
    return c.str();
}

// Polls every 10 ms, since waitpid() has no timeout of its own. True means there is nothing left
// to wait for, which includes errors such as ECHILD; false means the child still ran at the
// deadline.
bool reap(pid_t pid, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string NginxServer::binary() {
    const char* configured = std::getenv("ZK_NGINX");
    // An empty variable counts as unset.
    return configured && *configured ? configured : "/usr/sbin/nginx";
}

bool NginxServer::available() {
    return ::access(binary().c_str(), X_OK) == 0;
}

NginxServer::NginxServer(const std::string& root, const NginxOptions& options)
    : tls_(!options.certificate.empty() && !options.key.empty()), ipv6_(options.ipv6) {
    prefix_ = makeTempDirectory("zk-nginx-");
    if (prefix_.empty()) {
        error_ = "cannot create a temporary directory";
        return;
    }
    // The free port may be taken between the probe and nginx's bind: then try another one.
    for (int attempt = 0; attempt < 5 && !start(root, options); ++attempt) {
    }
}

NginxServer::~NginxServer() {
    // nginx has to be gone before its directory is removed, as it keeps its logs and temporary
    // files there.
    stop();
    if (!prefix_.empty())
        removeTree(prefix_);
}

std::string NginxServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://" + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" +
           std::to_string(port_) + path;
}

std::string NginxServer::accessLog() const {
    return readFile(prefix_ + "/access.log");
}

// Collects the distinct connection numbers. Lines ending in "200 3", "404 3" and "200 4" give the
// set {3, 4}, so 2; a missing log gives 0.
int NginxServer::connectionsLogged() const {
    std::istringstream lines(accessLog());
    std::set<std::string> connections;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.rfind(' ');
        // The probe of the start is not counted.
        if (space != std::string::npos && line.compare(0, 15, "GET / HTTP/1.0 ") != 0)
            connections.insert(line.substr(space + 1));
    }
    return static_cast<int>(connections.size());
}

// True ends the constructor's loop, be it success or a failure that another port would not cure;
// false asks for another attempt with a new port.
bool NginxServer::start(const std::string& root, const NginxOptions& options) {
    if (!available()) {
        error_ = binary() + " is not installed";
        return true;  // nothing to retry
    }
    port_ = freeLoopbackPort();
    if (port_ == 0) {
        error_ = "no free loopback port";
        return false;
    }
    const std::string conf = prefix_ + "/nginx.conf";
    {
        // The block closes the stream, so the whole text is written out before nginx reads it.
        // Truncating drops the configuration of an earlier attempt with its old port.
        std::ofstream out(conf, std::ios::trunc);
        out << configuration(prefix_, root, port_, options);
    }
    const std::string errorLog = prefix_ + "/error.log";
    const std::string output = prefix_ + "/output.log";
    std::vector<std::string> args{binary(), "-p", prefix_ + "/", "-c", conf, "-e", errorLog};
    // These pointers lead into the strings of args, which must stay unchanged until the exec. The
    // array is built before the fork because allocating memory in the child is not
    // async-signal-safe.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // nginx goes with the thread that started it, even when the test process dies without
    // running the destructor. Only async-signal-safe calls between fork and exec.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error_ = "cannot start " + binary();
        return true;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before the prctl() call, the death signal would never come; a
        // changed parent id reveals that case.
        if (::getppid() != parent)
            _exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The copies at 0, 1 and 2 survive the exec, while everything from 3 up is marked
        // close-on-exec below, so nginx inherits none of the test's open files or sockets.
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            _exit(127);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), environ);
        // Reached only when the exec failed. _exit() skips the exit handlers and stdio buffers
        // copied from the test process; the parent notices the end in its polling loop.
        _exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            error_ = "nginx ended at start: " + readFile(errorLog) + readFile(output);
            // Retry with another port only when this one was taken meanwhile.
            return error_.find("Address already in use") == std::string::npos;
        }
        // Any status will do, even a 404. An empty answer compares unequal and leads to another
        // round.
        if (loopbackGet(port_, "/", 1000).compare(0, 5, "HTTP/") == 0) {
            pid_ = pid;
            error_.clear();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // pid_ was never set for this child, so the destructor would not end it; it is killed and
    // reaped here.
    reap(pid, 5000);
    error_ = "nginx did not answer: " + readFile(errorLog) + readFile(output);
    return true;
}

void NginxServer::stop() {
    // This also keeps kill() from getting -1 or 0, which would signal every process it may reach
    // or the whole process group.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);  // fast shutdown
    if (!reap(pid_, 5000)) {
        ::kill(pid_, SIGKILL);
        reap(pid_, 5000);
    }
    pid_ = -1;
}

}  // namespace httptest
