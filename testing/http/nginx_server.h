#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace httptest {

// How a test's nginx differs from the plain one.
struct NginxOptions {
    // Both set: the server speaks TLS only, with this PEM certificate (chain) and key.
    std::string certificate;
    std::string key;
    // Listens on [::1] as well, and url() names that address.
    bool ipv6 = false;
    // More directives inside the server block ("location = /a { return 302 /b; }").
    std::string serverDirectives;
};

// Debian's nginx serving one directory on a free loopback port, as a child of the test process.
//
// It runs in the foreground (no daemon, no master process) with its own temporary prefix:
// configuration, pid file, error and access logs and temporary directories, so it needs no root
// and touches nothing of the system's nginx. The constructor waits until it answers; the
// destructor stops and reaps it and removes its files. Should the test process die first, nginx
// is killed with it (it gets SIGKILL when the thread that started it ends).
class NginxServer {
public:
    // The nginx binary: $ZK_NGINX when set, else /usr/sbin/nginx.
    static std::string binary();
    // True when the binary exists and is executable.
    static bool available();

    explicit NginxServer(const std::string& root, const NginxOptions& options = NginxOptions());
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // True when nginx was started and answered; otherwise error() says why.
    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    // The nginx process, a child of this one.
    pid_t pid() const { return pid_; }

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path` (which starts with "/"); "https" with TLS,
    // "[::1]" with ipv6.
    std::string url(const std::string& path) const;

    // The request lines nginx has logged so far, one per line: the request, the status and the
    // serial number of the connection it came on ("GET /a.rar HTTP/1.1 200 3").
    std::string accessLog() const;
    // How many of the logged requests are GETs of `path`.
    int requestsFor(const std::string& path) const;
    // The body bytes nginx has logged as sent for requests of `path`, added up (a request is
    // logged when it ends: also one the client gave up on, with what was sent until then).
    uint64_t bodyBytesSentFor(const std::string& path) const;
    // How many different connections the logged requests came on (but for the probe of the start).
    int connectionsLogged() const;

private:
    void stop();

    std::string prefix_;  // the temporary directory
    uint16_t port_ = 0;
    bool tls_ = false;
    bool ipv6_ = false;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace httptest
