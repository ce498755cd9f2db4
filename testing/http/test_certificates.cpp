/*
 * Builds a throwaway CA and two server certificates by running the openssl command line tool in a
 * temporary directory. The constructor works in a fixed order: directory, CA, then one issue()
 * call per certificate, each signing with the CA's key. The first failure ends the work and puts
 * the tool's log into error_, which is the only thing made() looks at, so a new failure path must
 * set it.
 */
#include "testing/http/test_certificates.h"

#include <fstream>
#include <vector>

#include "testing/http/loopback.h"

namespace httptest {

namespace {

const char kOpenssl[] = "/usr/bin/openssl";

}  // namespace

TestCertificates::TestCertificates() {
    directory_ = makeTempDirectory("zk-tls-");
    if (directory_.empty()) {
        error_ = "cannot create a temporary directory";
        return;
    }
    const std::string log = directory_ + "/openssl.log";
    // "-x509" makes the certificate self-signed, and "-nodes" leaves the key unencrypted, so that
    // the later signing does not stop for a passphrase. CA:TRUE and keyCertSign are what let a
    // verifier accept it as an issuer.
    const std::vector<std::string> ca{kOpenssl,
                                      "req",
                                      "-x509",
                                      "-newkey",
                                      "ec",
                                      "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1",
                                      "-nodes",
                                      "-keyout",
                                      directory_ + "/ca.key",
                                      "-out",
                                      caFile(),
                                      "-days",
                                      "2",
                                      "-subj",
                                      "/CN=zkupdate test CA",
                                      "-addext",
                                      "basicConstraints=critical,CA:TRUE",
                                      "-addext",
                                      "keyUsage=critical,keyCertSign,cRLSign"};
    if (!runChild(ca, log)) {
        error_ = "openssl could not make the CA: " + readFile(log);
        return;
    }
    // Both chain to the same CA, so a client that trusts it can refuse "wrong" for its name alone.
    // The first arguments become file names and must match those the header's accessors return.
    if (!issue("server", "IP:127.0.0.1,IP:::1,DNS:localhost") ||
        !issue("wrong", "DNS:elsewhere.invalid"))
        error_ = "openssl could not issue a certificate: " + readFile(log);
}

bool TestCertificates::issue(const std::string& name, const std::string& subjectAltName) {
    const std::string log = directory_ + "/openssl.log";
    const std::string stem = directory_ + "/" + name;
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream extensions(stem + ".ext");
        extensions << "subjectAltName=" << subjectAltName << "\n"
                   << "basicConstraints=CA:FALSE\n"
                   << "extendedKeyUsage=serverAuth\n";
    }
    const std::vector<std::string> request{
        kOpenssl,     "req",         "-newkey",
        "ec",         "-pkeyopt",    "ec_paramgen_curve:prime256v1",
        "-nodes",     "-keyout",     stem + ".key",
        "-out",       stem + ".csr", "-subj",
        "/CN=" + name};
    // The extensions are given here and not in the request, which carries only a subject.
    // "-CAcreateserial" makes the CA's serial number file when there is none, so the first
    // certificate needs no preparation.
    const std::vector<std::string> sign{kOpenssl,
                                        "x509",
                                        "-req",
                                        "-in",
                                        stem + ".csr",
                                        "-CA",
                                        caFile(),
                                        "-CAkey",
                                        directory_ + "/ca.key",
                                        "-CAcreateserial",
                                        "-out",
                                        stem + ".pem",
                                        "-days",
                                        "2",
                                        "-extfile",
                                        stem + ".ext"};
    // Signing reads the .csr the request writes, so it runs only when that succeeded.
    return runChild(request, log) && runChild(sign, log);
}

TestCertificates::~TestCertificates() {
    if (!directory_.empty())
        removeTree(directory_);
}

}  // namespace httptest
