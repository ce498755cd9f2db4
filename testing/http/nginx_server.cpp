/*
 * Runs nginx as a child process on a configuration generated for the port that startServer() hands
 * over, and answers questions about its traffic from the logs it writes. The constructor makes the
 * temporary prefix first, because configuration, pid file and logs live under it; an early return
 * leaves pid_ at -1 and the reason in error_. access.log holds request lines and connection
 * numbers, sent.log body byte counts. The counting methods keep no state: they read a log anew on
 * every call, so a request still in progress is not in the result yet. Destruction stops nginx
 * before deleting the directory it writes into.
 */
#include "testing/http/nginx_server.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "testing/http/loopback.h"

namespace httptest {

namespace {

// nginx takes quoted strings; the paths used here never contain quotes or backslashes.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string configuration(const std::string& prefix, const std::string& root, uint16_t port,
                          const NginxOptions& options) {
    // A certificate without a key, or the reverse, gives plain HTTP. The constructor sets tls_ by
    // the same test, and the two must stay alike, or url() would name a scheme the port does not
    // speak.
    const bool tls = !options.certificate.empty() && !options.key.empty();
    const std::string ssl = tls ? " ssl" : "";
    std::ostringstream c;
    // One foreground process: as a daemon, nginx would fork and the started process would exit,
    // leaving pid_ naming a process that is gone.
    c << "daemon off;\n"
      << "master_process off;\n"
      << "worker_processes 1;\n"
      << "pid " << quoted(prefix + "/nginx.pid") << ";\n"
      << "error_log " << quoted(prefix + "/error.log") << " warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "    log_format requests '$request $status $connection';\n"
      << "    access_log " << quoted(prefix + "/access.log") << " requests;\n"
      << "    log_format sent '$uri $body_bytes_sent';\n"
      << "    access_log " << quoted(prefix + "/sent.log") << " sent;\n"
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
    // The caller's directives are pasted as they are, so each must bring its own semicolon or
    // braces.
    c << "        server_name localhost;\n"
      << "        root " << quoted(root) << ";\n"
      << options.serverDirectives << "\n"
      << "    }\n"
      << "}\n";
    return c.str();
}

}  // namespace

std::string NginxServer::binary() {
    const char* configured = std::getenv("ZK_NGINX");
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
    if (!available()) {
        error_ = binary() + " is not installed";
        return;
    }
    const std::string errorLog = prefix_ + "/error.log";
    const std::string output = prefix_ + "/output.log";
    const std::string conf = prefix_ + "/nginx.conf";
    // The temporary ofstream is closed at the end of its statement, so the configuration is
    // complete on disk before the command line is returned. "-e" names the error log for messages
    // nginx writes before it has read the configuration.
    ServerChild server = startServer(
        "nginx",
        [&](uint16_t port) {
            std::ofstream(conf, std::ios::trunc) << configuration(prefix_, root, port, options);
            return std::vector<std::string>{binary(), "-p", prefix_ + "/", "-c",
                                            conf,     "-e", errorLog};
        },
        output, [&] { return readFile(errorLog) + readFile(output); });
    pid_ = server.pid;
    port_ = server.port;
    error_ = server.error;
}

NginxServer::~NginxServer() {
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

int NginxServer::requestsFor(const std::string& path) const {
    const std::string log = accessLog();
    // The trailing space ends the match at the whole request target: "/a" does not count "GET
    // /a.rar HTTP/1.1", nor does it count "GET /a?x=1 HTTP/1.1".
    const std::string request = "GET " + path + " ";
    int count = 0;
    for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1))
        ++count;
    return count;
}

uint64_t NginxServer::bodyBytesSentFor(const std::string& path) const {
    std::istringstream lines(readFile(prefix_ + "/sent.log"));
    uint64_t total = 0;
    std::string uri;
    uint64_t bytes = 0;
    // nginx's $uri is decoded and has no query string, so `path` must be given in that form. Lines
    // "/a.rar 100" and "/a.rar 50" add up to 150.
    while (lines >> uri >> bytes) {
        if (uri == path)
            total += bytes;
    }
    return total;
}

int NginxServer::connectionsLogged() const {
    std::istringstream lines(accessLog());
    std::set<std::string> connections;
    std::string line;
    while (std::getline(lines, line)) {
        // The connection number is the last field: "GET /a.rar HTTP/1.1 200 3" yields "3", and the
        // set keeps it once however many requests reused that connection. A test's own HTTP/1.0
        // request for "/" looks like the probe and is left out too.
        const size_t space = line.rfind(' ');
        // The probe of the start is not counted.
        if (space != std::string::npos && line.compare(0, 15, "GET / HTTP/1.0 ") != 0)
            connections.insert(line.substr(space + 1));
    }
    return static_cast<int>(connections.size());
}

void NginxServer::stop() {
    // Clearing pid_ makes started() false and drops a number the system may give to another
    // process.
    stopChild(pid_);  // SIGTERM: fast shutdown
    pid_ = -1;
}

}  // namespace httptest
