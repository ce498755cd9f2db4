#pragma once

#include <string>

namespace httptest {

// A certificate authority made for one test with Debian's openssl, and two server certificates
// it signed: one for the loopback addresses and "localhost" (127.0.0.1, ::1), and one for another
// name only, which a client must refuse on loopback. All files are PEM, in a temporary directory
// that the destructor removes.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // True when every file was made; otherwise error() says why.
    bool made() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    std::string caFile() const { return directory_ + "/ca.pem"; }
    std::string serverCertificate() const { return directory_ + "/server.pem"; }
    std::string serverKey() const { return directory_ + "/server.key"; }
    std::string wrongNameCertificate() const { return directory_ + "/wrong.pem"; }
    std::string wrongNameKey() const { return directory_ + "/wrong.key"; }

private:
    bool issue(const std::string& name, const std::string& subjectAltName);

    std::string directory_;
    std::string error_;
};

}  // namespace httptest
