#pragma once

#include <cstdint>
#include <string>

namespace httptest {

// Debian's tinyproxy on a free loopback port, as a child of the test process, with its own
// configuration and log in a temporary directory. With a user name it demands basic
// authentication (and answers wrong credentials with 401). The constructor waits until it listens;
// the destructor stops and reaps it.
class TinyproxyServer {
public:
    // The binary: $ZK_TINYPROXY when set, else /usr/bin/tinyproxy.
    static std::string binary();
    static bool available();

    // `more`: further lines of its configuration ("Filter ..."); `allow`: the one client address
    // it serves (another than 127.0.0.1 makes it refuse the tests' requests).
    explicit TinyproxyServer(const std::string& user = std::string(),
                             const std::string& password = std::string(),
                             const std::string& more = std::string(),
                             const std::string& allow = "127.0.0.1");
    ~TinyproxyServer();
    TinyproxyServer(const TinyproxyServer&) = delete;
    TinyproxyServer& operator=(const TinyproxyServer&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", with "user:password@" when given.
    std::string url(const std::string& user = std::string(),
                    const std::string& password = std::string()) const;
    // What tinyproxy has logged (each request it relayed is there).
    std::string log() const;

private:
    std::string prefix_;
    uint16_t port_ = 0;
    int pid_ = -1;
    std::string error_;
};

}  // namespace httptest
