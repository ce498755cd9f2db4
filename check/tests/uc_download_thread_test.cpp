// The update-center download thread against real HTTP servers on loopback: Debian's nginx for
// the normal course, the misbehaving test server for everything that can go wrong.

#include <gtest/gtest.h>
#include <malloc.h>
#include <wx/app.h>
#include <wx/event.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "check/tests/fake_host.h"
#include "check/uc_download_thread.h"
#include "check/uc_events.h"
#include "check/update_center_archives.h"
#include "testing/http/loopback.h"
#include "testing/http/misbehaving_server.h"
#include "testing/http/nginx_server.h"
#include "zko/files.h"
#include "zko/strings.h"

namespace {

using httptest::Behaviour;
using httptest::MisbehavingServer;
using httptest::randomBytes;
using httptest::readFile;
using httptest::Reply;
using httptest::writeFile;
using Clock = std::chrono::steady_clock;

// Receives the completion events as the controller does: from the toolkit's pending-event queue,
// dispatched on the main thread.
class EventRecorder : public wxEvtHandler {
public:
    // One handler records all four event types, so an event of the wrong kind shows up as a wrong
    // type in the test instead of passing as a timeout.
    EventRecorder() {
        for (const auto& type : {EVT_UC_SIMPLEVERSION_DOWNLOADED, EVT_UC_SIMPLEVERSION_FAILED,
                                 EVT_UC_REGISTRY_DOWNLOADED, EVT_UC_REGISTRY_FAILED})
            Bind(type, [this](wxThreadEvent& event) {
                types.push_back(event.GetEventType());
                ids.push_back(event.GetId());
            });
    }
    // Dispatches pending events until one has arrived or the time is up.
    bool waitForEvent(int timeoutMs = 20000) {
        // Events reach the handler only while this loop processes the queue, so a test that never
        // calls it sees none. `types` is not cleared, so a second call on the same recorder
        // returns true at once if an event came earlier.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (types.empty() && Clock::now() < deadline) {
            wxAppConsole::GetInstance()->ProcessPendingEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !types.empty();
    }
    std::vector<wxEventType> types;
    std::vector<int> ids;
};

wxEventType successType(bool simple) {
    return simple ? EVT_UC_SIMPLEVERSION_DOWNLOADED : EVT_UC_REGISTRY_DOWNLOADED;
}
wxEventType failureType(bool simple) {
    return simple ? EVT_UC_SIMPLEVERSION_FAILED : EVT_UC_REGISTRY_FAILED;
}

class DownloadThread : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty name means the directory could not be made; the fatal assertion in SetUp keeps
        // the test body from running against a path that is not its own.
        work = httptest::makeTempDirectory("zk-download-");
        ASSERT_FALSE(work.empty());
        files.working = work;
        // The host fakes must be in place before a download thread is constructed, because its
        // constructor reads the download settings from the host.
        fakehost::g_netInfo = &net;
        fakehost::g_fileService = &files;
    }
    void TearDown() override {
        // The globals point at members of this fixture, which are destroyed after the test, so
        // they must not outlive it. The timeout is put back because some tests lower it to 1
        // second, which would otherwise carry over into the next ones.
        fakehost::g_netInfo = nullptr;
        fakehost::g_fileService = nullptr;
        fakehost::g_downloadTimeoutSeconds = 30;
        httptest::removeTree(work);
    }

    // Downloads `url` into `file` and returns the one event it queued (0 when none came).
    wxEventType download(bool simple, const std::string& file, const std::string& url) {
        // Declared before the thread, so it is destroyed after it: the thread holds a plain
        // pointer to the recorder and may queue an event until its destructor has stopped it.
        // Swapping the two would leave the worker with a dangling handler on the early return.
        EventRecorder recorder;
        zko::ref_ptr<UCDownloadThread> thread(
            new UCDownloadThread(&recorder, simple, zko::toUnicode(file), zko::toUnicode(url)));
        if (!recorder.waitForEvent())
            return 0;
        // Releasing the last reference waits for the worker to end. Only then does one more pass
        // over the queue prove that no second event follows the first, which is what the count of
        // 1 relies on.
        thread.reset();
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        EXPECT_EQ(recorder.types.size(), 1u);
        EXPECT_EQ(recorder.ids.front(), -1);
        return recorder.types.front();
    }

    std::string path(const std::string& name) const { return zko::composeFullFileName(work, name); }

    std::string work;
    fakehost::FakeNetInfo net;
    fakehost::FakeFileService files;
    // Collects lines for the whole test, not per download. Checks that a line is absent therefore
    // cover earlier downloads of the same test too, unless the text they look for contains a URL
    // of its own.
    fakehost::LogCapture log;
};

TEST_F(DownloadThread, ArchivesAreNamedInTheWorkingDirectory) {
    // The names come from the FileService working directory, which SetUp points at `work`.
    EXPECT_EQ(simpleVersionArchive(), zko::toUnicode(path("0") + ".rar"));
    EXPECT_EQ(registryArchive(), zko::toUnicode(path("1") + ".rar"));
}

TEST_F(DownloadThread, FetchesFilesFromNginxIntact) {
    const std::string site = path("site");
    ASSERT_TRUE(zko::makeDirectory(site));
    // Several blocks of 8092 bytes and a partial one; and an empty file.
    const std::string archive = randomBytes(5 * 8092 + 1234, 7);
    writeFile(site + "/simpleversion.rar", archive);
    writeFile(site + "/empty.rar", "");
    httptest::NginxServer nginx(site);
    ASSERT_TRUE(nginx.started()) << nginx.error();

    EXPECT_EQ(download(true, path("0.rar"), nginx.url("/simpleversion.rar")), successType(true));
    EXPECT_EQ(readFile(path("0.rar")), archive);

    // Older, longer content makes the empty body a real check: the file must be emptied by the
    // download even though no block is ever written to it.
    writeFile(path("1.rar"), "left from an earlier download");
    EXPECT_EQ(download(false, path("1.rar"), nginx.url("/empty.rar")), successType(false));
    EXPECT_TRUE(zko::fileExists(path("1.rar")));
    EXPECT_EQ(readFile(path("1.rar")), "");

    // A 404 fails while the stream is being opened, so it is reported as a connection failure with
    // the full URL, although nginx did answer.
    EXPECT_EQ(download(true, path("0.rar"), nginx.url("/missing.rar")), failureType(true));
    EXPECT_TRUE(log.logged(5, "Cannot connect to " + nginx.url("/missing.rar")));
    EXPECT_NE(nginx.accessLog().find("GET /simpleversion.rar HTTP/1.1 200"), std::string::npos);
}

TEST_F(DownloadThread, ABodyWithoutLengthEndsAtTheCloseOrTheLastChunk) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    const std::string body = randomBytes(3 * 8092 + 17, 3);
    server.setReply("/chunked.rar", Reply{Behaviour::Chunked, body, 0, ""});
    EXPECT_EQ(download(true, path("0.rar"), server.url("/chunked.rar")), successType(true));
    EXPECT_EQ(readFile(path("0.rar")), body);

    // The reply is registered with its query string, and the request line checked below must carry
    // that query unchanged.
    server.setReply("/a.rar?x=1", Reply{Behaviour::ServeWithoutLength, body, 0, ""});

    EXPECT_EQ(download(false, path("1.rar"), server.url("/a.rar?x=1")), successType(false));
    EXPECT_EQ(readFile(path("1.rar")), body);
    // Exactly one request per download: a hidden retry or a probing request would raise the count,
    // and `back()` below would no longer be sure to be the second download's request.
    ASSERT_EQ(server.requests().size(), 2u);
    const std::string request = server.requests().back();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /a.rar?x=1 HTTP/1.1");
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port())),
              std::string::npos);
}

TEST_F(DownloadThread, EveryMisbehaviourIsAFailureOfTheRightKind) {
    // Must be set before the downloads start, since each thread takes its settings once, at
    // construction.
    fakehost::g_downloadTimeoutSeconds = 1;  // for the stalls
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    const std::string body = randomBytes(20000, 11);
    struct Case {
        const char* name;
        Reply reply;
        bool beforeBody;  // fails before the body: logs "Cannot connect to ", file untouched
    };
    // The flag depends on whether the response headers were accepted, not on whether any body
    // arrived: "cut-before-the-body" has a count of 0 and still belongs to the body failures, so
    // it must not log "Cannot connect to ".
    const Case cases[] = {
        {"404", Reply{Behaviour::NotFound, "", 0, ""}, true},
        {"500", Reply{Behaviour::ServerError, "", 0, ""}, true},
        {"redirect", Reply{Behaviour::Redirect, "moved", 0, "http://127.0.0.1:1/x"}, true},
        {"stall-before-headers", Reply{Behaviour::StallBeforeHeaders, "", 0, ""}, true},
        {"cut-short", Reply{Behaviour::CutShort, body, 9000, ""}, false},
        {"cut-before-the-body", Reply{Behaviour::CutShort, body, 0, ""}, false},
        {"reset", Reply{Behaviour::Reset, body, 9000, ""}, false},
        {"stall-in-the-body", Reply{Behaviour::Stall, body, 9000, ""}, false},
    };
    bool simple = true;
    for (const Case& c : cases) {
        // Flipped before use, so the cases alternate between registry and version list, starting
        // with the registry for "404". Both groups, before the body and within it, thereby cover
        // both kinds of event.
        simple = !simple;
        const std::string urlPath = "/" + std::string(c.name) + ".rar";
        server.setReply(urlPath, c.reply);
        const std::string file = path(simple ? "0.rar" : "1.rar");
        // Content known in advance lets the check at the end of the loop tell an untouched file
        // from one that was created or emptied.
        writeFile(file, "old");
        const auto started = Clock::now();
        EXPECT_EQ(download(simple, file, server.url(urlPath)), failureType(simple)) << c.name;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(log.loggedPrefix("Cannot connect to " + server.url(urlPath)), c.beforeBody)
            << c.name;
        // The length is "GET " (4), the path, and the space after it (1): for "/404.rar" that is 4
        // + 8 + 1 = 13 characters. Including the space makes sure that the path ends there.
        EXPECT_EQ(server.requests().back().compare(0, 5 + urlPath.size(), "GET " + urlPath + " "),
                  0)
            << c.name;
        // The output file is created only after the stream has opened. Once the body has begun,
        // the old content may be gone, so nothing is asked of the file in those cases.
        if (c.beforeBody) {
            EXPECT_EQ(readFile(file), "old") << c.name;
        }
    }

    // Nothing listens: the connection is refused.
    server.refuseConnections(true);
    EXPECT_EQ(download(true, path("0.rar"), server.url("/refused.rar")), failureType(true));
    EXPECT_TRUE(log.logged(5, "Cannot connect to " + server.url("/refused.rar")));
}

// No archive of the check may grow past its cap, whether the server announces the length or not;
// a body of exactly the cap is still taken.
TEST_F(DownloadThread, ABodyOverTheCapFailsTheDownload) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    const size_t svCap = UCDownloadThread::kMaxSimpleVersionArchiveBytes;
    const size_t regCap = UCDownloadThread::kMaxRegistryArchiveBytes;
    // The caps are now 32 MiB and 128 MiB, twice what the readers accept. Lowering one below the
    // reader's limit stops the build here, before a valid archive could be refused at run time.
    static_assert(UCDownloadThread::kMaxSimpleVersionArchiveBytes >= 16 * 1024 * 1024 &&
                      UCDownloadThread::kMaxRegistryArchiveBytes >= 64 * 1024 * 1024,
                  "the caps hold the largest files the readers accept");
    struct Case {
        const char* name;
        bool simple;
        Reply reply;
        bool succeeds;
        // An upper bound when the download fails, the exact size when it succeeds.
        size_t maxFileBytes;  // what may reach the file
    };
    // An announced length above the cap must be refused before anything is written, hence the
    // limit of 0 bytes; without one, up to the cap may arrive first. The version-list cases share
    // "0.rar" and nothing clears it between them, so the limits of 0 also require that earlier
    // failures left no bytes there. Keep the succeeding cases last: their full files would break
    // those limits.
    const Case cases[] = {
        {"endless", true, Reply{Behaviour::Endless, "", 0, "", 0}, false, svCap},
        {"endless-registry", false, Reply{Behaviour::Endless, "", 0, "", 0}, false, regCap},
        {"announced-too-long", true, Reply{Behaviour::Endless, "", 0, "", 1ull << 40}, false, 0},
        {"one-byte-over", true,
         Reply{Behaviour::ServeWithoutLength, std::string(svCap + 1, 'a'), 0, ""}, false, svCap},
        {"one-byte-over-announced", true,
         Reply{Behaviour::Serve, std::string(svCap + 1, 'b'), 0, ""}, false, 0},
        {"exactly-the-cap", true,
         Reply{Behaviour::ServeWithoutLength, std::string(svCap, 'c'), 0, ""}, true, svCap},
        {"exactly-the-cap-announced", true, Reply{Behaviour::Serve, std::string(svCap, 'd'), 0, ""},
         true, svCap},
    };
    for (const Case& c : cases) {
        const std::string urlPath = "/" + std::string(c.name) + ".rar";
        const std::string url = server.url(urlPath);
        server.setReply(urlPath, c.reply);
        const std::string file = path(c.simple ? "0.rar" : "1.rar");
        EXPECT_EQ(download(c.simple, file, url),
                  c.succeeds ? successType(c.simple) : failureType(c.simple))
            << c.name;
        // These threads get no capName, so the cause ends at "bytes"; with one, the name would
        // follow in parentheses. The URL differs from case to case, so a line logged by an earlier
        // case cannot satisfy or spoil this check.
        const std::string stopped = "Download of " + url +
                                    " failed: the body is longer than the limit of " +
                                    std::to_string(c.simple ? svCap : regCap) + " bytes";
        EXPECT_EQ(log.logged(5, stopped), !c.succeeds) << c.name;
        const size_t size = readFile(file).size();
        if (c.succeeds)
            EXPECT_EQ(size, c.maxFileBytes) << c.name;
        else
            EXPECT_LE(size, c.maxFileBytes) << c.name;
        // Being over the limit is a failure of its own, even when the announced length gives it
        // away before the body is read.
        EXPECT_FALSE(log.loggedPrefix("Cannot connect to ")) << c.name;
    }
}

TEST_F(DownloadThread, AStalledServerIsGivenUpAfterTheReceiveTimeout) {
    fakehost::g_downloadTimeoutSeconds = 1;
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    server.setReply("/stall.rar", Reply{Behaviour::Stall, randomBytes(30000, 5), 8092, ""});
    const auto started = Clock::now();
    EXPECT_EQ(download(true, path("0.rar"), server.url("/stall.rar")), failureType(true));
    const auto elapsed = Clock::now() - started;
    // The lower bound shows that the 1-second timeout ended the download and not some earlier
    // error; 100 ms are left for timer inaccuracy. The upper bound shows that the timeout took
    // effect at all.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(DownloadThread, KillingAStalledDownloadEndsItAtOnceAndQueuesNothing) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    server.setReply("/headers.rar", Reply{Behaviour::StallBeforeHeaders, "", 0, ""});
    server.setReply("/body.rar", Reply{Behaviour::Stall, randomBytes(30000, 9), 8092, ""});
    for (const char* urlPath : {"/headers.rar", "/body.rar"}) {
        // Requests add up over the loop, so the second round starts at a count above zero and has
        // to wait for a change, not for a first request.
        const int before = static_cast<int>(server.requests().size());
        EventRecorder recorder;
        const std::string url = server.url(urlPath);
        zko::ref_ptr<UCDownloadThread> thread(new UCDownloadThread(
            &recorder, true, zko::toUnicode(path("0.rar")), zko::toUnicode(url)));
        // Wait until the server holds the request, then let the thread block a little longer.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (static_cast<int>(server.requests().size()) == before && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The server holding the request does not mean that the worker is already blocked waiting
        // for the answer; the pause makes it likely that the kill hits a blocked step.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        const auto started = Clock::now();
        thread.reset();  // the last reference: the destructor kills the thread
        // This test does not lower the receive timeout, so ending within 2 seconds has to come
        // from the interruption of the blocked step.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << urlPath;
        // The line is logged only if the worker had not finished by itself, so it also proves that
        // the download was still running when it was released.
        EXPECT_TRUE(log.logged(5, "DownloadThread " + url + " is killed.")) << urlPath;
        EXPECT_FALSE(log.loggedPrefix("Cannot connect to " + url)) << urlPath;
        // The worker has ended by now, so an event it had queued would be dispatched on the first
        // pass. A stopped download must not queue one: it could be taken for the outcome of the
        // owner's next download.
        EXPECT_FALSE(recorder.waitForEvent(300)) << urlPath;
    }
}

TEST_F(DownloadThread, AMalformedUrlFailsWithoutConnecting) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    // The colon after "http" is missing, but host and port are those of the running server, so a
    // parser that tolerated the mistake would show up in the connection count at the end.
    const std::string malformed = "http//127.0.0.1:" + std::to_string(server.port()) + "/a.rar";
    for (const std::string& url : {malformed, std::string("ftp://127.0.0.1:1/a.rar")}) {
        EXPECT_EQ(download(false, path("1.rar"), url), failureType(false)) << url;
        EXPECT_TRUE(log.logged(5, "Cannot connect to " + url)) << url;
    }
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(DownloadThread, ALocalFileThatCannotBeWrittenFailsTheDownload) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    server.setReply("/a.rar", Reply{Behaviour::Serve, randomBytes(20000, 1), 0, ""});
    // A missing directory: the file cannot be created. A full device: writing fails.
    for (const std::string& file : {path("missing/0.rar"), std::string("/dev/full")}) {
        // The server answers properly, so the stream opens and the failure comes from the local
        // side alone. That is why no connection failure may be logged.
        EXPECT_EQ(download(true, file, server.url("/a.rar")), failureType(true)) << file;
        EXPECT_FALSE(log.loggedPrefix("Cannot connect to ")) << file;
    }
}

TEST_F(DownloadThread, DownloadsLeaveNothingOfTheirThreadsBehind) {
    // A long-running host checks again and again: each download's thread must leave no state
    // behind (the toolkit keeps the state of a thread that touched its log until the process
    // ends, about 1.5 KiB each). nginx serves, out of this process.
    const std::string site = path("site");
    ASSERT_TRUE(zko::makeDirectory(site));
    writeFile(site + "/a.rar", randomBytes(3000, 2));
    httptest::NginxServer nginx(site);
    ASSERT_TRUE(nginx.started()) << nginx.error();
    // Converted to a signed type because the heap may also shrink between the two readings; an
    // unsigned difference would then wrap to a huge value and fail the test.
    const auto heapInUse = [] { return static_cast<long>(mallinfo2().uordblks); };
    // Warm-up: what is allocated once and kept, such as caches and buffers, should be in place
    // before the baseline is taken.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(download(true, path("0.rar"), nginx.url("/a.rar")), successType(true));
    const long before = heapInUse();
    // At about 1.5 KiB each, 300 leaked thread states would come to some 450 KiB, about seven
    // times the 64 KiB allowed below. With far fewer rounds a leak could stay under that limit.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(download(true, path("0.rar"), nginx.url("/a.rar")), successType(true));
    // The allocator's noise only (0 to 1 KiB here): far below 300 threads' state.
    EXPECT_LT(heapInUse() - before, 64 * 1024);
}

}  // namespace
