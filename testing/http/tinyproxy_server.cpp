/*
 * Runs tinyproxy as a child process on a configuration written for the port startServer() hands
 * over. The constructor fills pid_, port_ and error_ from the outcome; url() and log() then work
 * from the port and the temporary directory. The destructor stops the child before removing that
 * directory, where its log and pid file are.
 */
#include "testing/http/tinyproxy_server.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/http/loopback.h"

namespace httptest {

std::string TinyproxyServer::binary() {
    const char* configured = std::getenv("ZK_TINYPROXY");
    return configured && *configured ? configured : "/usr/bin/tinyproxy";
}

bool TinyproxyServer::available() {
    return ::access(binary().c_str(), X_OK) == 0;
}

TinyproxyServer::TinyproxyServer(const std::string& user, const std::string& password,
                                 const std::string& more, const std::string& allow) {
    if (!available()) {
        error_ = binary() + " is not installed";
        return;
    }
    prefix_ = makeTempDirectory("zk-tinyproxy-");
    if (prefix_.empty()) {
        error_ = "cannot create a temporary directory";
        return;
    }
    const std::string conf = prefix_ + "/tinyproxy.conf";
    const std::string output = prefix_ + "/output.log";
    ServerChild server = startServer(
        "tinyproxy",
        [&](uint16_t port) {
            // The stream closes when the lambda returns, so the file is complete before the
            // command line reaches startServer(). A password without a user name is ignored.
            // `more` is written last and unchanged, so several directives need their own line
            // breaks.
            std::ofstream out(conf, std::ios::trunc);
            out << "Port " << port << "\n"
                << "Listen 127.0.0.1\n"
                << "Timeout 30\n"
                << "LogFile \"" << prefix_ << "/tinyproxy.log\"\n"
                << "LogLevel Info\n"
                << "PidFile \"" << prefix_ << "/tinyproxy.pid\"\n"
                << "MaxClients 50\n"
                << "Allow " << allow << "\n";
            if (!user.empty())
                out << "BasicAuth " << user << " " << password << "\n";
            out << more;
            return std::vector<std::string>{binary(), "-d", "-c", conf};
        },
        output, [&] { return readFile(output) + log(); });
    pid_ = server.pid;
    port_ = server.port;
    error_ = server.error;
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

}  // namespace httptest
