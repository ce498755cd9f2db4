/*
 * Runs tinyproxy as a child on a free loopback port, with its configuration, log and pid file in a
 * temporary directory. The constructor calls start() up to five times; as its result means "stop
 * trying", success is told by pid_ and an empty error_ instead. start() writes the configuration,
 * launches the program and polls it until it answers, ends or ten seconds pass.
 */
#include "testing/http/tinyproxy_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/http/loopback.h"

namespace httptest {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::string TinyproxyServer::binary() {
    const char* configured = std::getenv("ZK_TINYPROXY");
    return configured && *configured ? configured : "/usr/bin/tinyproxy";
}

bool TinyproxyServer::available() {
    return ::access(binary().c_str(), X_OK) == 0;
}

TinyproxyServer::TinyproxyServer(const std::string& user, const std::string& password) {
    // Checked before the directory is made, so a missing program leaves nothing to remove.
    if (!available()) {
        error_ = binary() + " is not installed";
        return;
    }
    prefix_ = makeTempDirectory("zk-tinyproxy-");
    if (prefix_.empty()) {
        error_ = "cannot create a temporary directory";
        return;
    }
    // The free port may be taken between the probe and the bind: then try another one.
    for (int attempt = 0; attempt < 5 && !start(user, password); ++attempt) {
    }
}

TinyproxyServer::~TinyproxyServer() {
    stopChild(pid_);
    if (!prefix_.empty())
        removeTree(prefix_);
}

std::string TinyproxyServer::url(const std::string& user, const std::string& password) const {
    const std::string credentials = user.empty() ? std::string() : user + ":" + password + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::string TinyproxyServer::log() const {
    return readFile(prefix_ + "/tinyproxy.log");
}

// False asks the constructor for another attempt, which picks a new port and rewrites the
// configuration.
bool TinyproxyServer::start(const std::string& user, const std::string& password) {
    port_ = freeLoopbackPort();
    if (port_ == 0) {
        error_ = "no free loopback port";
        return false;
    }
    const std::string conf = prefix_ + "/tinyproxy.conf";
    {
        std::ofstream out(conf, std::ios::trunc);
        out << "Port " << port_ << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 30\n"
            << "LogFile \"" << prefix_ << "/tinyproxy.log\"\n"
            << "LogLevel Info\n"
            << "PidFile \"" << prefix_ << "/tinyproxy.pid\"\n"
            << "MaxClients 50\n"
            << "Allow 127.0.0.1\n";
        // Without a user no BasicAuth line is written, and the proxy asks for no credentials.
        if (!user.empty())
            out << "BasicAuth " << user << " " << password << "\n";
    }
    const std::string output = prefix_ + "/output.log";
    // -d keeps tinyproxy in the foreground, so this pid is the proxy itself and not a parent that
    // exits at once.
    const int pid = startChild({binary(), "-d", "-c", conf}, output);
    if (pid < 0) {
        error_ = "cannot start " + binary();
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            error_ = "tinyproxy ended at start: " + readFile(output) + log();
            // Only a port taken meanwhile is worth a retry; other failures would repeat.
            return error_.find("Address already in use") == std::string::npos;
        }
        // Any answer shows that it listens (it refuses a request without a host).
        if (loopbackGet(port_, "/", 1000).compare(0, 5, "HTTP/") == 0) {
            pid_ = pid;
            error_.clear();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ is not set yet, so the destructor would not stop this child.
    stopChild(pid);
    error_ = "tinyproxy did not answer: " + readFile(output) + log();
    return true;
}

}  // namespace httptest
