// The HTTP stream of the downloads against real servers on loopback: nginx with TLS from a test
// CA and with redirects, tinyproxy with and without authentication, the misbehaving server for
// ranges, and nginx on the IPv6 loopback.

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/url.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "platform/http_input_stream.h"
#include "testing/http/loopback.h"
#include "testing/http/misbehaving_server.h"
#include "testing/http/nginx_server.h"
#include "testing/http/test_certificates.h"
#include "testing/http/tinyproxy_server.h"
#include "testing/testhost/toolkit.h"

namespace {

using httptest::Behaviour;
using httptest::MisbehavingServer;
using httptest::NginxOptions;
using httptest::NginxServer;
using httptest::randomBytes;
using httptest::Reply;
using zkplatform::HttpSettings;

// The initializer of this constant registers the environment before main runs the tests.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

// What one stream brought: opened, then read to its end in blocks of the downloads' size.
struct Fetched {
    // A stream can open and still fail later: then opened is true, complete is false and body
    // holds what arrived until the failure.
    bool opened = false;
    bool complete = false;  // the end of the stream was reached
    std::string body;
    std::string failure;
    // Position in the entity of the first byte of body: 0 for a whole answer, 20000 when the
    // server continued from there.
    int64_t bodyOffset = 0;
    // Length of the whole entity, not of the part received; it stays -1 when the stream did not
    // open.
    int64_t entityLength = -1;
    std::string validator;
};

// The streams of these tests share one connection cache, as the module's downloads do.
const std::shared_ptr<zkplatform::HttpConnectionCache>& testConnections() {
    // A function-local static is made once, at the first call, even with several threads, and
    // lasts until the program ends, so connections can be reused from one test to the next.
    static const std::shared_ptr<zkplatform::HttpConnectionCache> cache =
        zkplatform::makeHttpConnectionCache();
    return cache;
}

// With settings that name no connection cache, the stream takes the tests' one.
Fetched fetch(const std::string& url, HttpSettings settings = HttpSettings(), int64_t offset = 0,
              const std::string& validator = std::string()) {
    // The settings are a copy, so filling in the cache does not change the caller's. A test that
    // brings its own cache keeps it.
    if (!settings.connections)
        settings.connections = testConnections();
    zkplatform::HttpInputStream stream(settings);
    // The offset and validator become headers of the request, so they are set before open sends
    // it. The defaults, 0 and an empty string, ask for the whole entity.
    stream.requestRest(offset, validator);
    Fetched f;
    f.opened = stream.open(wxURL(wxString::FromUTF8(url)));
    if (f.opened) {
        char block[8092];
        // The loop needs both conditions: a failed transfer may not reach Eof, and a finished one
        // need not report an error.
        while (!stream.Eof() && stream.GetLastError() == wxSTREAM_NO_ERROR) {
            stream.Read(block, sizeof block);
            // A read may bring less than a block, above all the last one, so only LastRead bytes
            // are valid.
            f.body.append(block, stream.LastRead());
        }
        f.complete = stream.Eof();
        f.bodyOffset = stream.bodyOffset();
        f.entityLength = stream.entityLength();
        f.validator = stream.validator();
    }
    // Read outside the branch above, because a stream that did not open has a cause to report as
    // well.
    f.failure = stream.failure();
    return f;
}

// An empty caFile leaves verification to the system's store, and an empty proxy leaves the choice
// to the environment variables, which SetUp has cleared.
HttpSettings withCa(const std::string& caFile, const std::string& proxy = std::string()) {
    HttpSettings settings;
    settings.timeoutSeconds = 10;
    settings.caFile = caFile;
    settings.proxy = proxy;
    return settings;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    // compare cuts its range to the length of text, so a text shorter than the prefix is simply
    // unequal and nothing throws.
    return text.compare(0, prefix.size(), prefix) == 0;
}

class HttpTransport : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy configured on the machine that runs the tests would otherwise take the loopback
        // requests and change the failures and connection counts.
        clearProxyEnvironment();
        site = httptest::makeTempDirectory("zk-transport-");
        ASSERT_FALSE(site.empty());
        // This is 40,781 bytes: five full blocks of 8,092 and a rest of 321, so fetch has to
        // handle a short last block.
        body = randomBytes(5 * 8092 + 321, 17);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test starts a server on it.
        std::ofstream(site + "/a.bin", std::ios::binary) << body;
    }
    void TearDown() override {
        // Some tests set proxy variables with setenv, which would last for the rest of the process
        // and reach the following tests.
        clearProxyEnvironment();
        httptest::removeTree(site);
    }
    static void clearProxyEnvironment() {
        // Both spellings are removed, since clients differ in which of them they read.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }

    std::string site;
    std::string body;
};

TEST_F(HttpTransport, HttpsIsVerifiedAgainstTheStoreAndTheCaFile) {
    httptest::TestCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    NginxOptions trusted;
    trusted.certificate = certificates.serverCertificate();
    trusted.key = certificates.serverKey();
    // Makes this server listen on ::1 as well, for the IPv6 literal below; its certificate has to
    // be valid for that address too.
    trusted.ipv6 = true;
    NginxServer good(site, trusted);
    ASSERT_TRUE(good.started()) << good.error();
    NginxOptions misnamed;
    misnamed.certificate = certificates.wrongNameCertificate();
    misnamed.key = certificates.wrongNameKey();
    // Signed by the same test CA but made out for another name, so only the name check can refuse
    // it.
    NginxServer wrong(site, misnamed);
    ASSERT_TRUE(wrong.started()) << wrong.error();
    const std::string goodPort = std::to_string(good.port());
    const std::string v4 = "https://127.0.0.1:" + goodPort + "/a.bin";

    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
        // Only the start is compared, because the reason after the opening bracket is worded by
        // the TLS library.
        std::string failure;  // the start of the cause; empty: the body arrives whole
    };
    const Case cases[] = {
        {"trusted through the CA file", v4, certificates.caFile(), ""},
        {"IPv6 literal", "https://[::1]:" + goodPort + "/a.bin", certificates.caFile(), ""},
        {"the system store alone does not know the test CA", v4, "",
         "TLS verification of 127.0.0.1 port " + goodPort + " failed ("},
        {"a certificate for another name", wrong.url("/a.bin"), certificates.caFile(),
         "TLS verification of 127.0.0.1 port " + std::to_string(wrong.port()) + " failed ("},
        {"a CA file that is not there", v4, site + "/missing.pem",
         "the CA file " + site + "/missing.pem cannot be used ("},
    };
    for (const Case& c : cases) {
        const Fetched f = fetch(c.url, withCa(c.caFile));
        if (c.failure.empty()) {
            EXPECT_TRUE(f.opened && f.complete) << c.name << ": " << f.failure;
            EXPECT_TRUE(f.body == body) << c.name;
        } else {
            // Verification has to fail in open, before a caller can read a single byte of the
            // body.
            EXPECT_FALSE(f.opened) << c.name;
            EXPECT_TRUE(startsWith(f.failure, c.failure)) << c.name << ": " << f.failure;
        }
    }
}

// The stream's failure is a value: its cause with libcurl's code, errno and the HTTP status where
// they apply, and the words of failure(); the first failure is the one kept.
TEST_F(HttpTransport, AFailureCarriesItsCauseAndCodesFromTheStream) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    server.setReply("/missing", Reply{Behaviour::NotFound, "", 0, ""});
    server.setReply("/cut", Reply{Behaviour::CutShort, body, 1000, ""});
    server.setReply("/reset", Reply{Behaviour::Reset, body, 1000, ""});
    // A port just found free has no listener, so connecting to it is refused at once instead of
    // timing out.
    const uint16_t refusedPort = httptest::freeLoopbackPort();
    ASSERT_NE(refusedPort, 0);
    struct Case {
        std::string url;
        std::string name;  // zkcauses::Cause::name()
        // Zero where libcurl itself had no error: a 404 is a complete transfer to it, and an ftp
        // address is turned down before any transfer.
        long curlCode;
        int osError;  // -1: any
        int httpStatus;
    };
    // The libcurl codes are 7 for a connection that could not be made, 18 for a body shorter than
    // announced and 56 for a failed receive. The last two keep status 200, since the headers had
    // arrived by then.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(refusedPort) + "/a", "transport.connection-refused",
         7, ECONNREFUSED, 0},
        {server.url("/missing"), "server.http-status", 0, 0, 404},
        {server.url("/cut"), "transport.body-cut-short", 18, -1, 200},
        {server.url("/reset"), "transport.receive-failed", 56, ECONNRESET, 200},
        {"ftp://127.0.0.1/a", "transport.unsupported-scheme", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpSettings settings;
        settings.timeoutSeconds = 10;
        settings.connections = testConnections();
        zkplatform::HttpInputStream stream(settings);
        // Depending on the case the failure comes from open or from a later read; the cause is
        // looked at afterwards in both.
        if (stream.open(wxURL(wxString::FromUTF8(c.url)))) {
            char block[8092];
            while (!stream.Eof() && stream.GetLastError() == wxSTREAM_NO_ERROR)
                stream.Read(block, sizeof block);
        }
        const zkcauses::Cause& cause = stream.cause();
        EXPECT_EQ(cause.name(), c.name) << cause.words;
        EXPECT_EQ(cause.curlCode, c.curlCode) << cause.words;
        // For the cut body errno is left unchecked: the server ended the connection early, which
        // is not itself a system error with a fixed number.
        if (c.osError >= 0) {
            EXPECT_EQ(cause.osError, c.osError) << cause.words;
        }
        EXPECT_EQ(cause.httpStatus, c.httpStatus) << cause.words;
        EXPECT_EQ(cause.words, stream.failure());
        EXPECT_FALSE(cause.words.empty());
    }
}

TEST_F(HttpTransport, RedirectsAreFollowedUpToFiveNeverFromHttpsToHttp) {
    httptest::TestCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    NginxOptions secure;
    secure.certificate = certificates.serverCertificate();
    secure.key = certificates.serverKey();
    // Nothing is expected to listen on port 1. A client that followed this redirect would report a
    // connection failure instead of the refusal expected below.
    secure.serverDirectives = "location = /down { return 302 http://127.0.0.1:1/a.bin; }";
    NginxServer tls(site, secure);
    // The TLS server has to run first, because its port goes into the /up redirect of the plain
    // server's configuration.
    ASSERT_TRUE(tls.started()) << tls.error();
    NginxOptions plain;
    // From /r1 the path is r2, r3, r4, r5 and a.bin, which is five redirects, one each of 301,
    // 302, 303, 307 and 308. Starting at /r0 adds a sixth, one over the limit.
    plain.serverDirectives =
        "location = /moved { return 302 /a.bin; }\n"
        "location = /r1 { return 301 /r2; }\n location = /r2 { return 302 /r3; }\n"
        "location = /r3 { return 303 /r4; }\n location = /r4 { return 307 /r5; }\n"
        "location = /r5 { return 308 /a.bin; }\n location = /r0 { return 302 /r1; }\n"
        "location = /up { return 302 " +
        tls.url("/a.bin") + "; }\n";
    NginxServer nginx(site, plain);
    ASSERT_TRUE(nginx.started()) << nginx.error();

    struct Case {
        const char* name;
        std::string url;
        std::string failure;
    };
    const Case cases[] = {
        {"to another path", nginx.url("/moved"), ""},
        {"a chain of five", nginx.url("/r1"), ""},
        {"a chain of six", nginx.url("/r0"), "more than 5 redirects"},
        {"from http to https", nginx.url("/up"), ""},
        {"from https to http", tls.url("/down"),
         "redirect from https to http refused (http://127.0.0.1:1/a.bin)"},
    };
    for (const Case& c : cases) {
        // The plain http cases get the CA file as well, since /up ends at the TLS server.
        const Fetched f = fetch(c.url, withCa(certificates.caFile()));
        EXPECT_EQ(f.failure, c.failure) << c.name;
        // Ties both outcomes together: a case without a failure text must arrive whole, and one
        // with a failure text must not.
        EXPECT_EQ(f.opened && f.complete, c.failure.empty()) << c.name;
        if (c.failure.empty()) {
            EXPECT_TRUE(f.body == body) << c.name;
        }
    }
    // The hops to one server went over one connection.
    EXPECT_EQ(nginx.connectionsLogged(), 1) << nginx.accessLog();
}

// nginx sends a redirect's headers and body in one piece; other servers, and proxies, send the
// body in a later read, or a body too large for one. The redirect is followed all the same, with
// its Location resolved against the URL, and its checks still hold.
TEST_F(HttpTransport, ARedirectIsFollowedWhenItsBodyComesLaterOrIsLarge) {
    MisbehavingServer origin;
    ASSERT_TRUE(origin.started());
    origin.setReply("/dir/a.bin", Reply{Behaviour::Serve, body, 0, ""});
    // Builds a redirect with its own body; pauseMs holds that body back after the headers, so the
    // client gets them in separate reads.
    const auto redirect = [](const std::string& location, const std::string& redirectBody,
                             int pauseMs) {
        Reply reply{Behaviour::Redirect, redirectBody, 0, location};
        reply.pauseMs = pauseMs;
        return reply;
    };
    origin.setReply("/late", redirect("/dir/a.bin", "moved", 300));
    // The relative reference replaces the last part of the path: a.bin seen from /dir/relative
    // becomes /dir/a.bin. Resolved against the root it would miss the file and end in a 404.
    origin.setReply("/dir/relative", redirect("a.bin", "moved", 300));
    // The 204,800 bytes of redirect body are random, so any of them leaking into the result would
    // make the comparison with the file's content fail.
    origin.setReply("/large", redirect(origin.url("/dir/a.bin"), randomBytes(200 * 1024, 3), 0));
    origin.setReply("/largelate", redirect("/dir/a.bin", randomBytes(100 * 1024, 4), 300));
    origin.setReply("/ftp", redirect("ftp://127.0.0.1/a.bin", "moved", 300));
    // The redirect leads back to itself, so only the limit on redirects ends it; the short pause
    // of 50 ms keeps the repeats quick.
    origin.setReply("/loop", redirect("/loop", "again", 50));
    NginxOptions options;
    options.serverDirectives = "location = /moved { return 302 /a.bin; }";
    NginxServer nginx(site, options);
    ASSERT_TRUE(nginx.started()) << nginx.error();
    ASSERT_TRUE(httptest::TinyproxyServer::available());
    httptest::TinyproxyServer proxy;
    ASSERT_TRUE(proxy.started()) << proxy.error();

    struct Case {
        const char* name;
        std::string url;
        std::string failure;
    };
    const Case cases[] = {
        {"the body after a pause", origin.url("/late"), ""},
        {"a reference relative to the path", origin.url("/dir/relative"), ""},
        {"a body of 200 KiB", origin.url("/large"), ""},
        {"a body of 100 KiB after a pause", origin.url("/largelate"), ""},
        {"nginx", nginx.url("/moved"), ""},
        {"to another scheme", origin.url("/ftp"),
         "redirect to ftp://127.0.0.1/a.bin, which is not an http:// or https:// URL"},
        {"to itself", origin.url("/loop"), "more than 5 redirects"},
    };
    // Every case runs twice, first directly and then through the proxy. The empty string means a
    // direct connection here because the proxy variables are cleared.
    for (const std::string& via : {std::string(), proxy.url()}) {
        for (const Case& c : cases) {
            const Fetched f = fetch(c.url, withCa("", via));
            EXPECT_EQ(f.failure, c.failure) << c.name << (via.empty() ? "" : " through the proxy");
            if (c.failure.empty()) {
                EXPECT_TRUE(f.complete && f.body == body)
                    << c.name << (via.empty() ? "" : " through the proxy");
            }
        }
    }
    // Without this check the second round could pass while quietly bypassing the proxy.
    EXPECT_NE(proxy.log().find("/largelate"), std::string::npos) << proxy.log();
}

// A server that keeps sending, but too slowly, fails the stream at the lowest speed (here 1,000
// bytes a second over 2 s), with its answer as with its body; one well above it is read whole.
TEST_F(HttpTransport, AnAnswerSlowerThanTheLowestSpeedFails) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    const auto trickle = [](const std::string& trickled, size_t chunk, int pauseMs,
                            size_t first = 0) {
        // The third value is the number of bytes sent at once at the start; the rest follows in
        // pieces of chunk bytes with pauseMs between them.
        Reply reply{Behaviour::Trickle, trickled, first, ""};
        reply.chunk = chunk;
        reply.pauseMs = pauseMs;
        return reply;
    };
    // 10 bytes a second for 30 s; the same after a quick start; 160 KB a second for 2.5 s.
    server.setReply("/trickle", trickle(std::string(300, 't'), 1, 100));
    // The quick 65,536 bytes lift the average over the whole 30 s to about 2,200 bytes a second,
    // above the limit of 1,000. The case therefore fails only if speed is measured over a recent
    // window and not over the whole transfer.
    server.setReply("/late-trickle",
                    trickle(randomBytes(64 * 1024, 5) + std::string(300, 't'), 1, 100, 64 * 1024));
    // 409,600 bytes in 50 pieces with 50 ms between them take about 2.5 s, longer than the 2 s
    // window, so the limit really gets to judge this answer.
    const std::string fast = randomBytes(50 * 8192, 6);
    server.setReply("/fast", trickle(fast, 8192, 50));
    HttpSettings settings;
    settings.timeoutSeconds = 10;
    // The limit is 1,000 bytes a second held over 2 s; the trickles send 10, far enough below it
    // that timing jitter does not matter.
    settings.lowSpeedBytesPerSecond = 1000;
    settings.lowSpeedSeconds = 2;
    const std::string slowBody =
        "less than 1000 bytes per second over 2 s while reading the body (the lowest speed, "
        "LowSpeedLimit and LowSpeedTime of network.ini)";

    struct Case {
        const char* name;
        std::string path;
        std::string failure;
    };
    const Case cases[] = {
        {"a trickle", "/trickle", slowBody},
        {"a trickle after a quick start", "/late-trickle", slowBody},
        {"a fast answer", "/fast", ""},
    };
    for (const Case& c : cases) {
        // The steady clock is used because a change of the system time would spoil the bounds
        // below.
        const auto started = std::chrono::steady_clock::now();
        const Fetched f = fetch(server.url(c.path), settings);
        EXPECT_EQ(f.failure, c.failure) << c.name;
        if (c.failure.empty()) {
            EXPECT_TRUE(f.complete && f.body == fast) << c.name;
        } else {
            // Well before the trickle's end (30 s), and never before a whole window.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
                << c.name;
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
                << c.name;
        }
    }
    // No lowest speed: the trickle is read whole.
    settings.lowSpeedBytesPerSecond = 0;
    // 30 bytes with 100 ms between them take about 3 s, longer than the window, so with the limit
    // still on this would fail like the first case.
    server.setReply("/short-trickle", trickle(std::string(30, 't'), 1, 100));
    const Fetched f = fetch(server.url("/short-trickle"), settings);
    EXPECT_TRUE(f.complete) << f.failure;
}

// Streams given one connection cache, after each other and from different threads, reuse the
// connection to the server. A stream given none keeps its connections to itself.
TEST_F(HttpTransport, StreamsReuseOneConnectionAcrossThreads) {
    NginxServer nginx(site);
    ASSERT_TRUE(nginx.started()) << nginx.error();
    HttpSettings shared;
    // A cache of its own keeps the test independent of what earlier tests left in the shared one.
    shared.connections = zkplatform::makeHttpConnectionCache();
    for (int i = 0; i < 4; ++i) {
        Fetched f;
        // Each thread is joined before the next starts, which makes it right to read f afterwards
        // and leaves the connection idle for the next stream to take.
        std::thread worker([&] { f = fetch(nginx.url("/a.bin"), shared); });
        worker.join();
        EXPECT_TRUE(f.body == body) << i;
    }
    // nginx logs a request after its last write, which the client may have read before.
    const auto logged = [&](int requests) {
        // Waits up to 10 s for the log to catch up, looking every 5 ms; the last comparison
        // decides, so a log that never gets there makes the ASSERT fail.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (nginx.requestsFor("/a.bin") < requests &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return nginx.requestsFor("/a.bin") >= requests;
    };
    ASSERT_TRUE(logged(4)) << nginx.accessLog();
    // Four requests on a single connection mean that the cache served all four threads.
    EXPECT_EQ(nginx.connectionsLogged(), 1) << nginx.accessLog();

    for (int i = 0; i < 2; ++i) {
        // The stream is made directly, because fetch would give it the tests' shared cache when
        // the settings name none.
        zkplatform::HttpInputStream own{HttpSettings()};
        ASSERT_TRUE(own.open(wxURL(wxString::FromUTF8(nginx.url("/a.bin")))));
        char block[8092];
        while (!own.Eof() && own.GetLastError() == wxSTREAM_NO_ERROR)
            own.Read(block, sizeof block);
        EXPECT_TRUE(own.Eof()) << i;
    }
    // The four requests from above and the two of this loop.
    ASSERT_TRUE(logged(6)) << nginx.accessLog();
    // One shared connection plus one for each of the two streams on their own.
    EXPECT_EQ(nginx.connectionsLogged(), 3) << nginx.accessLog();
}

TEST_F(HttpTransport, ProxiesComeFromTheSettingOrTheEnvironment) {
    ASSERT_TRUE(httptest::TinyproxyServer::available());
    httptest::TinyproxyServer proxy;
    ASSERT_TRUE(proxy.started()) << proxy.error();
    httptest::TinyproxyServer guarded("zk", "secret");
    ASSERT_TRUE(guarded.started()) << guarded.error();
    MisbehavingServer origin;
    ASSERT_TRUE(origin.started());
    origin.setReply("/p.bin", Reply{Behaviour::Serve, body, 0, ""});
    // Nothing listens here, so any case that wrongly uses this address fails with a refused
    // connection.
    const std::string dead = "http://127.0.0.1:" + std::to_string(httptest::freeLoopbackPort());
    const std::string guardedPort = std::to_string(guarded.port());

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> environment;
        std::string setting;
        // Whether the request must reach the origin through a proxy; it is not looked at in cases
        // that expect a failure.
        bool viaProxy;
        std::string failure;
    };
    // Where precedence or an exemption is tested, the variable that must lose points at the dead
    // proxy, so using it by mistake gives an error and not a silent success.
    const Case cases[] = {
        {"the setting", {}, proxy.url(), true, ""},
        {"http_proxy", {{"http_proxy", proxy.url()}}, "", true, ""},
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, "", true, ""},
        {"all_proxy", {{"all_proxy", proxy.url()}}, "", true, ""},
        {"the setting wins", {{"http_proxy", dead}}, proxy.url(), true, ""},
        {"no_proxy exempts the server",
         {{"http_proxy", dead}, {"no_proxy", "localhost,127.0.0.1"}},
         "",
         false,
         ""},
        {"nothing", {}, "", false, ""},
        {"a proxy that is not there",
         {},
         dead,
         false,
         "connection refused by proxy 127.0.0.1 port " + dead.substr(dead.rfind(':') + 1)},
        {"authentication missing",
         {},
         guarded.url(),
         false,
         "the proxy 127.0.0.1 port " + guardedPort +
             " refused the request: HTTP status 407 Proxy Authentication Required"},
        {"authentication in the URL", {}, guarded.url("zk", "secret"), true, ""},
    };
    for (const Case& c : cases) {
        // Starts each case from an empty environment, so the variables of the case before cannot
        // decide its result.
        clearProxyEnvironment();
        for (const auto& variable : c.environment)
            ::setenv(variable.first, variable.second.c_str(), 1);
        // Counted beforehand so that the request examined below is known to belong to this case.
        const size_t before = origin.requests().size();
        const Fetched f = fetch(origin.url("/p.bin"), withCa("", c.setting));
        EXPECT_EQ(f.failure, c.failure) << c.name;
        // A refused or unreachable proxy passes nothing on, so there is no new request at the
        // origin to look at.
        if (!c.failure.empty())
            continue;
        EXPECT_TRUE(f.body == body) << c.name;
        ASSERT_EQ(origin.requests().size(), before + 1) << c.name;
        // tinyproxy names itself to the server it relays to.
        EXPECT_EQ(origin.requests().back().find("\r\nVia: ") != std::string::npos, c.viaProxy)
            << c.name << "\n"
            << origin.requests().back();
    }
}

TEST_F(HttpTransport, HttpsGoesThroughTheProxysTunnel) {
    httptest::TestCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    NginxOptions secure;
    secure.certificate = certificates.serverCertificate();
    secure.key = certificates.serverKey();
    NginxServer tls(site, secure);
    ASSERT_TRUE(tls.started()) << tls.error();
    httptest::TinyproxyServer proxy;
    ASSERT_TRUE(proxy.started()) << proxy.error();
    httptest::TinyproxyServer guarded("zk", "secret");
    ASSERT_TRUE(guarded.started()) << guarded.error();

    ::setenv("https_proxy", proxy.url().c_str(), 1);
    // No proxy is given in the settings, so the tunnel can only come from the https_proxy variable
    // just set.
    const Fetched tunnelled = fetch(tls.url("/a.bin"), withCa(certificates.caFile()));
    EXPECT_EQ(tunnelled.failure, "");
    EXPECT_TRUE(tunnelled.body == body);
    // A body that arrives whole would also result from a direct connection; the CONNECT in the
    // proxy's log shows that the tunnel was used.
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();

    // The variable https_proxy still names the open proxy. The refusal shows that the proxy in the
    // settings takes precedence for https too.
    const Fetched refused = fetch(tls.url("/a.bin"), withCa(certificates.caFile(), guarded.url()));
    EXPECT_FALSE(refused.opened);
    // With a tunnel the request never gets to the server, so the text names both ends: the proxy
    // that refused and the server it was asked to reach.
    EXPECT_EQ(refused.failure, "the proxy 127.0.0.1 port " + std::to_string(guarded.port()) +
                                   " refused the connection to 127.0.0.1 port " +
                                   std::to_string(tls.port()) + ": HTTP status 407");
    const Fetched allowed =
        fetch(tls.url("/a.bin"), withCa(certificates.caFile(), guarded.url("zk", "secret")));
    EXPECT_TRUE(allowed.body == body) << allowed.failure;
}

// A plain-http request through a proxy gets the proxy's own answer when the proxy refuses it;
// the cause names the proxy then, and the server for what the proxy relayed (tinyproxy, as a
// proxy must, marks what it relays with a Via header).
TEST_F(HttpTransport, AProxysOwnRefusalNamesTheProxy) {
    const std::string prefix = httptest::makeTempDirectory("zk-proxy-");
    ASSERT_FALSE(prefix.empty());
    std::ofstream(prefix + "/filter") << "^blocked\\.invalid$\n";
    httptest::TinyproxyServer filtering("", "", "Filter \"" + prefix + "/filter\"\n");
    ASSERT_TRUE(filtering.started()) << filtering.error();
    httptest::TinyproxyServer denying("", "", "", "10.1.1.1");
    ASSERT_TRUE(denying.started()) << denying.error();
    httptest::TinyproxyServer guarded("zk", "secret");
    ASSERT_TRUE(guarded.started()) << guarded.error();
    MisbehavingServer origin;
    ASSERT_TRUE(origin.started());
    origin.setReply("/p.bin", Reply{Behaviour::Serve, body, 0, ""});
    origin.setReply("/forbidden", Reply{Behaviour::Forbidden, "", 0, ""});
    // Builds the words by which a failure names a proxy; each port is known only once its proxy
    // has started.
    const auto proxy = [](const httptest::TinyproxyServer& p) {
        return "the proxy 127.0.0.1 port " + std::to_string(p.port());
    };
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(httptest::freeLoopbackPort()) + "/p.bin";

    struct Case {
        const char* name;
        std::string url;
        std::string proxy;
        std::string failure;
    };
    // The first two cases go through the same proxy as the filtered host, yet their text must not
    // name it, because the status came from the server. Status 403 appears in both roles, so the
    // number alone cannot tell who refused.
    const Case cases[] = {
        {"the server's own refusal, relayed", origin.url("/forbidden"), filtering.url(),
         "HTTP status 403 Forbidden"},
        {"the server's 404, relayed", origin.url("/missing"), filtering.url(),
         "HTTP status 404 Not Found"},
        {"a filtered host", "http://blocked.invalid/p.bin", filtering.url(),
         proxy(filtering) + " refused the request: HTTP status 403 Filtered"},
        {"a client the proxy does not allow", origin.url("/p.bin"), denying.url(),
         proxy(denying) + " refused the request: HTTP status 403 Access denied"},
        {"no credentials", origin.url("/p.bin"), guarded.url(),
         proxy(guarded) + " refused the request: HTTP status 407 Proxy Authentication Required"},
        {"wrong credentials", origin.url("/p.bin"), guarded.url("zk", "wrong"),
         proxy(guarded) + " refused the request: HTTP status 401 Unauthorized"},
        {"a server the proxy cannot reach", closed, filtering.url(),
         proxy(filtering) + " failed the request: HTTP status 500 Unable to connect"},
        {"relayed", origin.url("/p.bin"), guarded.url("zk", "secret"), ""},
    };
    for (const Case& c : cases) {
        const Fetched f = fetch(c.url, withCa("", c.proxy));
        EXPECT_EQ(f.failure, c.failure) << c.name;
        // A proxy's error page is a body too; it must not count as a completed download.
        EXPECT_EQ(f.complete, c.failure.empty()) << c.name;
    }
    httptest::removeTree(prefix);
}

// The downloads send no client certificate. A server that asks for one says so in the cause,
// whether it answers 400 (nginx) or ends the handshake, also on a later connection that resumes
// the TLS session.
TEST_F(HttpTransport, AServerAskingForAClientCertificateIsNamed) {
    httptest::TestCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    std::vector<std::unique_ptr<NginxServer>> servers;
    struct Case {
        const char* name;
        std::string directives;
    };
    const Case cases[] = {
        {"TLS 1.2", "ssl_protocols TLSv1.2;"},
        {"TLS 1.3", "ssl_protocols TLSv1.3;"},
    };
    for (const Case& c : cases) {
        NginxOptions options;
        options.certificate = certificates.serverCertificate();
        options.key = certificates.serverKey();
        // With this setting nginx completes the handshake without a client certificate and answers
        // the request with status 400, so the cause has to be recognised from an HTTP answer and
        // not from a TLS error.
        options.serverDirectives = std::string(c.directives) + "\nssl_verify_client on;\n" +
                                   "ssl_client_certificate " + certificates.caFile() + ";\n";
        NginxServer nginx(site, options);
        ASSERT_TRUE(nginx.started()) << nginx.error();
        // Both attempts use the tests' shared connection cache, so the second can resume the first
        // one's TLS session; the cause must read the same then.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Fetched f = fetch(nginx.url("/a.bin"), withCa(certificates.caFile()));
            EXPECT_EQ(f.failure, "the server 127.0.0.1 port " + std::to_string(nginx.port()) +
                                     " asked for a client certificate, which the downloads do "
                                     "not send: HTTP status 400 Bad Request")
                << c.name << ", attempt " << attempt;
        }
    }

    // OpenSSL's own server, which ends the handshake without a certificate ("-Verify"): TLS 1.3
    // says why in its alert, TLS 1.2 with a plain handshake failure.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        const std::string output = site + "/s_server.log";
        // The callback receives the port chosen for the server and builds the command line with
        // it.
        const httptest::ServerChild server = httptest::startServer(
            "openssl s_server",
            [&](uint16_t port) {
                return std::vector<std::string>{"/usr/bin/openssl",
                                                "s_server",
                                                "-quiet",
                                                "-www",
                                                version,
                                                "-accept",
                                                "127.0.0.1:" + std::to_string(port),
                                                "-cert",
                                                certificates.serverCertificate(),
                                                "-key",
                                                certificates.serverKey(),
                                                "-Verify",
                                                "1"};
            },
            output, [&] { return httptest::readFile(output); }, false);
        ASSERT_GT(server.pid, 0) << server.error;
        const Fetched f = fetch("https://127.0.0.1:" + std::to_string(server.port) + "/",
                                withCa(certificates.caFile()));
        // The server is stopped before the checks, so it does not stay behind whatever their
        // result.
        httptest::stopChild(server.pid);
        // Compared as a prefix, since what follows differs between the TLS versions.
        const std::string asked = "the server 127.0.0.1 port " + std::to_string(server.port) +
                                  " asked for a client certificate, which the downloads do not "
                                  "send: ";
        EXPECT_TRUE(startsWith(f.failure, asked)) << version << ": " << f.failure;
    }
}

// The rest of an entity is asked for with its validator; anything but the matching rest is the
// whole entity again.
TEST_F(HttpTransport, TheRestOfAnEntityComesOnlyWithItsValidator) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    Reply ranged{Behaviour::Serve, body, 0, ""};
    // The quotation marks belong to the ETag's value and have to come back unchanged in If-Range.
    ranged.etag = "\"v1\"";
    ranged.ranges = true;
    server.setReply("/ranged.bin", ranged);
    // Copied with the same ETag, so that support for ranges is the only difference between the two
    // answers.
    Reply ignoring = ranged;
    ignoring.ranges = false;
    server.setReply("/ignoring.bin", ignoring);

    struct Case {
        const char* name;
        std::string path;
        std::string validator;
        // 20000 where the server sends the rest, and 0 where it sends the whole entity again and
        // the caller has to start over.
        int64_t bodyOffset;
    };
    const Case cases[] = {
        {"the same validator", "/ranged.bin", "\"v1\"", 20000},
        {"another validator", "/ranged.bin", "\"v0\"", 0},
        {"a server without ranges", "/ignoring.bin", "\"v1\"", 0},
    };
    for (const Case& c : cases) {
        const Fetched f = fetch(server.url(c.path), HttpSettings(), 20000, c.validator);
        ASSERT_TRUE(f.complete) << c.name << ": " << f.failure;
        EXPECT_EQ(f.bodyOffset, c.bodyOffset) << c.name;
        // With an offset of 20,000 the body has to be the last 20,781 of the 40,781 bytes; with 0
        // it is all of them.
        EXPECT_TRUE(f.body == body.substr(static_cast<size_t>(c.bodyOffset))) << c.name;
        // The full length is expected even for a partial answer, where the length of the body
        // alone would be 20,781.
        EXPECT_EQ(f.entityLength, static_cast<int64_t>(body.size())) << c.name;
        EXPECT_EQ(f.validator, "\"v1\"") << c.name;
        const std::string request = server.requests().back();
        // Both headers are expected in all three cases: the server decides whether to honour them,
        // and the client learns that only from the answer.
        EXPECT_NE(request.find("\r\nRange: bytes=20000-"), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nIf-Range: " + c.validator), std::string::npos) << request;
    }

    // nginx: its own ETag continues the entity; a range past the end is asked for again whole.
    NginxServer nginx(site);
    ASSERT_TRUE(nginx.started()) << nginx.error();
    // A first full download supplies the ETag that nginx made for the file, which the two requests
    // after it present.
    const Fetched whole = fetch(nginx.url("/a.bin"));
    ASSERT_FALSE(whole.validator.empty());
    const Fetched rest = fetch(nginx.url("/a.bin"), HttpSettings(), 1000, whole.validator);
    EXPECT_EQ(rest.bodyOffset, 1000);
    EXPECT_TRUE(rest.body == body.substr(1000));
    // The offset is 40,786 in a file of 40,781 bytes, so no byte can satisfy it. nginx answers
    // 416, which the log check below confirms, and the stream then has to deliver the whole file
    // from offset 0.
    const Fetched beyond = fetch(nginx.url("/a.bin"), HttpSettings(),
                                 static_cast<int64_t>(body.size()) + 5, whole.validator);
    EXPECT_EQ(beyond.bodyOffset, 0);
    EXPECT_TRUE(beyond.body == body);
    EXPECT_NE(nginx.accessLog().find(" 416 "), std::string::npos) << nginx.accessLog();
}

// The suite's servers are taken as started only from an answer of their own socket: a program
// that took the chosen port meanwhile answers there while the server fails to bind.
TEST(TestServers, APortIsAServersOnlyWhileItHoldsTheListeningSocket) {
    if (!httptest::listeningSocketsVisible())
        GTEST_SKIP() << "/proc shows no sockets here";
    MisbehavingServer here;
    ASSERT_TRUE(here.started());
    // A living process that opens no socket: it shows that the check looks at who holds the port,
    // not merely at whether someone does.
    const int other = httptest::startChild({"/bin/sleep", "30"}, "/dev/null");
    ASSERT_GT(other, 0);
    EXPECT_TRUE(httptest::listensOn(::getpid(), here.port()));
    EXPECT_FALSE(httptest::listensOn(other, here.port()));
    // Flipping the lowest bit gives a neighbouring port, 40001 for 40000 and the reverse, and
    // cannot leave the 16-bit range.
    EXPECT_FALSE(httptest::listensOn(::getpid(), static_cast<uint16_t>(here.port() ^ 1)));
    here.refuseConnections(true);
    // The process is the same and still runs, but once connections are refused it must no longer
    // count as listening on the port.
    EXPECT_FALSE(httptest::listensOn(::getpid(), here.port()));
    httptest::stopChild(other);
}

}  // namespace
