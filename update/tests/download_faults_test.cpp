// The faults of the transport, row by row, through both download threads (the check's and the
// update run's), on scripted streams instead of servers: the transport the threads take from
// their settings (platform/http_stream.h) answers as each row says. Each row names what the
// threads do with it: the outcome, the events queued, the log lines. A row's cause is the same
// on both paths; only the cap is worded by each thread in its own way. The real servers' part of
// the same faults is in check/tests/uc_download_thread_test.cpp and update/tests/.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/url.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check/uc_download_thread.h"
#include "check/uc_events.h"
#include "platform/http_stream.h"
#include "service/host_access.h"
#include "testing/testhost/test_host.h"
#include "testing/testhost/toolkit.h"
#include "update/af_download_thread.h"
#include "update/af_events.h"
#include "zko/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

// The cap of both threads in these rows.
constexpr uint64_t kCap = 100000;
// The most bytes one read of the scripted stream hands out: several per block of the threads.
constexpr size_t kChunk = 3000;

// What the transport does with one request.
struct Script {
    bool opens = true;
    int status = 200;
    // The transport's words: for open() when it does not open, else for the end of the body
    // when it does not arrive whole.
    std::string failure;
    int64_t length = -1;  // the announced length; -1 for none
    std::string body;
    size_t cutAfter = std::string::npos;  // the body fails after these bytes (npos: whole)
    bool hangInOpen = false;              // open() waits until the stream is interrupted
    bool hangAfterCut = false;            // ... or a read after cutAfter bytes does
};

// The transport of the rows: makes scripted streams and tells when one waits to be stopped.
class ScriptedTransport : public zkplatform::HttpStreamFactory {
public:
    std::unique_ptr<zkplatform::HttpStream> make(const zkplatform::HttpSettings&,
                                                 int64_t) const override;

    void play(const Script& script) {
        std::lock_guard<std::mutex> lock(mutex);
        next = script;
        made = 0;
        waiting = false;
    }
    int streamsMade() const {
        std::lock_guard<std::mutex> lock(mutex);
        return made;
    }
    // True once a stream waits to be interrupted (generous bound).
    bool awaitWaiting() const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return waiting; });
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Script next;
    mutable int made = 0;
    mutable bool waiting = false;
};

class ScriptedStream : public zkplatform::HttpStream {
public:
    ScriptedStream(const ScriptedTransport& transport, Script script)
        : transport_(transport), script_(std::move(script)) {}

    void requestRest(int64_t, const std::string&) override {}
    bool open(const wxURL&) override {
        if (script_.hangInOpen) {
            waitForInterrupt();
            return false;
        }
        status_ = script_.status;
        if (!script_.opens)
            failure_ = script_.failure;
        return script_.opens;
    }
    void interrupt() override {
        std::lock_guard<std::mutex> lock(transport_.mutex);
        interrupted_ = true;
        transport_.changed.notify_all();
    }
    bool overLimit() const override { return false; }  // this transport has no cap of its own
    int status() const override { return status_; }
    int64_t bodyOffset() const override { return 0; }
    int64_t entityLength() const override { return script_.length; }
    const std::string& validator() const override { return validator_; }
    const std::string& failure() const override { return failure_; }
    // What is there does not block: the rest of the body up to the cut.
    bool CanRead() const override { return position_ < available(); }

protected:
    size_t OnSysRead(void* buffer, size_t size) override {
        if (position_ < available()) {
            const size_t count = std::min({size, kChunk, available() - position_});
            std::memcpy(buffer, script_.body.data() + position_, count);
            position_ += count;
            return count;
        }
        if (script_.cutAfter == std::string::npos) {
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        if (script_.hangAfterCut)
            waitForInterrupt();
        else
            failure_ = script_.failure;
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
    }

private:
    size_t available() const { return std::min(script_.cutAfter, script_.body.size()); }
    void waitForInterrupt() {
        std::unique_lock<std::mutex> lock(transport_.mutex);
        transport_.waiting = true;
        transport_.changed.notify_all();
        transport_.changed.wait(lock, [this] { return interrupted_; });
        failure_ = "interrupted";
    }

    const ScriptedTransport& transport_;
    const Script script_;
    int status_ = 0;
    size_t position_ = 0;
    bool interrupted_ = false;  // guarded by the transport's mutex
    std::string validator_;
    std::string failure_;
};

std::unique_ptr<zkplatform::HttpStream> ScriptedTransport::make(const zkplatform::HttpSettings&,
                                                                int64_t) const {
    std::lock_guard<std::mutex> lock(mutex);
    ++made;
    return std::make_unique<ScriptedStream>(*this, next);
}

std::string bytes(size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (char& c : text) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void dispatch() {
    wxAppConsole::GetInstance()->ProcessPendingEvents();
}

// Dispatches the pending events until `done` holds (generous bound).
template <typename Done>
bool dispatchUntil(Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < deadline) {
        dispatch();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    dispatch();
    return done();
}

// The events a thread queued, in order, by name ("size progress failed"; progress events that
// follow each other are one).
class Events : public wxEvtHandler {
public:
    Events() {
        const std::pair<wxEventType, const char*> names[] = {
            {EVT_AF_DOWNLOADED, "downloaded"},
            {EVT_AF_FAILED, "failed"},
            {EVT_AF_SIZE, "size"},
            {EVT_AF_PROGRESS, "progress"},
            {EVT_UC_SIMPLEVERSION_DOWNLOADED, "downloaded"},
            {EVT_UC_SIMPLEVERSION_FAILED, "failed"},
            {EVT_UC_REGISTRY_DOWNLOADED, "downloaded"},
            {EVT_UC_REGISTRY_FAILED, "failed"},
        };
        for (const auto& entry : names) {
            const std::string name = entry.second;
            Bind(wxEventTypeTag<wxThreadEvent>(entry.first), [this, name](wxThreadEvent& event) {
                types.push_back(event.GetEventType());
                if (name == "progress" && artifact)
                    blocks += artifact->takeProgressBlocks();
                if (name == "failed")
                    cause = event.GetString().utf8_string();
                if (name == "downloaded" || name == "failed")
                    ended = true;
                if (name != "progress" || names_.empty() || names_.back() != "progress")
                    names_.push_back(name);
            });
        }
    }
    std::string summary() const {
        std::string text;
        for (const std::string& name : names_)
            text += (text.empty() ? "" : " ") + name;
        return text;
    }

    AFDownloadThread* artifact = nullptr;
    std::vector<wxEventType> types;
    bool ended = false;
    std::string cause;  // of EVT_AF_FAILED
    int64_t blocks = 0;

private:
    std::vector<std::string> names_;
};

enum class Outcome { Downloaded, Failed, Stopped };

struct Row {
    const char* name;
    Script script;
    Outcome outcome;
    // The words after "Download of <url> failed: "; empty when no failure line comes.
    std::string cause;
    bool cannotConnect;            // "Cannot connect to <url>" before the failure line
    const char* updateEvents;      // what the artifact thread queues; the check's is its outcome
    std::string file = {};         // the local file; empty for one in the working directory
    std::string url = {};          // empty for the center's URL
    std::string updateCause = {};  // the artifact thread's own words for its cap
};

class TransportFaults : public ::testing::Test {
protected:
    void SetUp() override {
        transport = std::make_shared<ScriptedTransport>();
        setHttpStreamsForTesting(transport);
        setMaxArtifactBytesForTesting(kCap);
    }
    void TearDown() override {
        setHttpStreamsForTesting(nullptr);
        setMaxArtifactBytesForTesting(0);
    }

    // Runs the row through the thread that `start` makes; a row that stops is released while its
    // stream waits. The thread is gone when this returns.
    template <typename Thread, typename Start>
    void run(const Row& row, Events& events, Start start) {
        host.clearLog();
        transport->play(row.script);
        zko::ref_ptr<Thread> thread(start());
        if (row.outcome == Outcome::Stopped) {
            // What the thread queued before it waits.
            EXPECT_TRUE(transport->awaitWaiting());
            dispatch();
        } else {
            EXPECT_TRUE(dispatchUntil([&] { return events.ended; }));
        }
        events.artifact = nullptr;
        thread.reset();  // the last reference stops the thread and waits for it
        dispatch();
        EXPECT_EQ(transport->streamsMade(), row.url.empty() ? 1 : 0);
    }

    testhost::TestHost host;
    std::shared_ptr<ScriptedTransport> transport;
};

TEST_F(TransportFaults, EachFaultEndsBothDownloadsAlike) {
    const std::string body = bytes(5 * 8092 + 1234, 1);
    const std::string short20000 = bytes(20000, 2);
    const std::string missing = host.root + "/work/missing/a.rar";
    auto whole = [](const std::string& text, bool announced) {
        Script script;
        script.body = text;
        script.length = announced ? static_cast<int64_t>(text.size()) : -1;
        return script;
    };
    auto refused = [](int status, const std::string& words) {
        Script script;
        script.opens = false;
        script.status = status;
        script.failure = words;
        return script;
    };
    auto cut = [&](size_t after, const std::string& words) {
        Script script = whole(short20000, true);
        script.cutAfter = after;
        script.failure = words;
        return script;
    };
    Script hangInOpen;
    hangInOpen.hangInOpen = true;
    Script hangInBody = cut(9000, "");
    hangInBody.hangAfterCut = true;
    Script announcedTooLong = whole("", true);
    announcedTooLong.length = int64_t{1} << 40;
    const std::string capWords = "the body is longer than the limit of 100000 bytes";
    const std::string updateCapWords = "longer than the limit of 100000 bytes";

    const Row rows[] = {
        {"a whole body in many reads", whole(body, true), Outcome::Downloaded, "", false,
         "size progress downloaded"},
        {"a body without a length, up to the orderly close", whole(body, false),
         Outcome::Downloaded, "", false, "size progress downloaded"},
        {"an empty body", whole("", true), Outcome::Downloaded, "", false, "size downloaded"},
        {"a body of exactly the cap", whole(bytes(kCap, 3), false), Outcome::Downloaded, "", false,
         "size progress downloaded"},
        {"a malformed URL", whole(body, true), Outcome::Failed, "malformed URL", true, "failed", "",
         "http//updates.invalid/a.rar"},
        {"a refused connection", refused(0, "connection refused by 127.0.0.1 port 8080"),
         Outcome::Failed, "connection refused by 127.0.0.1 port 8080", true, "failed"},
        {"no connection in time",
         refused(0, "no connection to updates.invalid port 80 within 30 s"), Outcome::Failed,
         "no connection to updates.invalid port 80 within 30 s", true, "failed"},
        {"a non-2xx answer", refused(404, "HTTP status 404 Not Found"), Outcome::Failed,
         "HTTP status 404 Not Found", true, "failed"},
        {"a stall before the answer",
         refused(0, "no data within 30 s while waiting for the answer"), Outcome::Failed,
         "no data within 30 s while waiting for the answer", true, "failed"},
        {"a body cut short", cut(9000, "the body was cut short after 9000 of 20000 bytes"),
         Outcome::Failed, "the body was cut short after 9000 of 20000 bytes", false,
         "size progress failed"},
        {"a cut before the body", cut(0, "the body was cut short after 0 of 20000 bytes"),
         Outcome::Failed, "the body was cut short after 0 of 20000 bytes", false, "size failed"},
        {"a reset", cut(9000, "reading the body failed (Connection reset by peer)"),
         Outcome::Failed, "reading the body failed (Connection reset by peer)", false,
         "size progress failed"},
        {"a stall in the body", cut(9000, "no data within 30 s while reading the body"),
         Outcome::Failed, "no data within 30 s while reading the body", false,
         "size progress failed"},
        {"a read that fails without words", cut(9000, ""), Outcome::Failed,
         "the body did not arrive", false, "size progress failed"},
        {"a full disk", whole(body, true), Outcome::Failed,
         "cannot write /dev/full (No space left on device)", false, "size failed", "/dev/full"},
        {"a local file that cannot be made", whole(body, true), Outcome::Failed,
         "cannot create " + missing + " (No such file or directory)", false, "size failed",
         missing},
        {"an announced length over the cap", announcedTooLong, Outcome::Failed, capWords, false,
         "size failed", "", "", updateCapWords},
        {"a body without a length past the cap", whole(bytes(kCap + 1, 4), false), Outcome::Failed,
         capWords, false, "size failed", "", "", updateCapWords},
        {"a stop while connecting", hangInOpen, Outcome::Stopped, "", false, ""},
        {"a stop in the middle of the body", hangInBody, Outcome::Stopped, "", false,
         "size progress"},
    };

    bool simple = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        simple = !simple;
        const std::string url = row.url.empty() ? "http://updates.invalid/center/a.rar" : row.url;
        const std::string file =
            row.file.empty() ? host.root + "/work/" + (simple ? "0.rar" : "1.rar") : row.file;
        const bool capped = row.cause == capWords;
        // The level-5 lines both threads write for the row, in order.
        std::vector<std::string> lines;
        if (row.cannotConnect)
            lines.push_back("Cannot connect to " + url);
        if (!row.cause.empty())
            lines.push_back("Download of " + url + " failed: " + row.cause);

        // The check's thread: one event of its archive kind, unless it was stopped.
        Events check;
        run<UCDownloadThread>(row, check, [&] {
            return new UCDownloadThread(&check, simple, zko::toUnicode(file), zko::toUnicode(url),
                                        static_cast<int64_t>(kCap));
        });
        const std::vector<wxEventType> checkTypes = {
            simple ? EVT_UC_SIMPLEVERSION_DOWNLOADED : EVT_UC_REGISTRY_DOWNLOADED,
            simple ? EVT_UC_SIMPLEVERSION_FAILED : EVT_UC_REGISTRY_FAILED};
        if (row.outcome == Outcome::Stopped) {
            EXPECT_TRUE(check.types.empty());
            EXPECT_EQ(host.logMessagesAt(5),
                      std::vector<std::string>{"DownloadThread " + url + " is killed."});
        } else {
            EXPECT_EQ(check.types,
                      std::vector<wxEventType>{checkTypes[row.outcome == Outcome::Failed ? 1 : 0]});
            EXPECT_EQ(host.logMessagesAt(5), lines);
        }
        if (row.outcome == Outcome::Downloaded) {
            EXPECT_TRUE(readFile(file) == row.script.body);
        }
        if (capped) {
            EXPECT_LE(readFile(file).size(), kCap);
        }

        // The artifact's thread: its size, progress and final events; its cap in its own words,
        // with the line that says the download was stopped.
        Events update;
        run<AFDownloadThread>(row, update, [&] {
            auto* thread = new AFDownloadThread(&update, zko::toUnicode(file), zko::toUnicode(url));
            update.artifact = thread;
            return thread;
        });
        EXPECT_EQ(update.summary(), row.updateEvents);
        const std::string cause = row.updateCause.empty() ? row.cause : row.updateCause;
        EXPECT_EQ(update.cause, cause);
        std::vector<std::string> updateLines;
        if (row.cannotConnect)
            updateLines.push_back("Cannot connect to " + url);
        if (capped)
            updateLines.push_back("Download stopped: " + url + " is longer than the limit of " +
                                  std::to_string(kCap) + " bytes");
        if (!cause.empty())
            updateLines.push_back("Download of " + url + " failed: " + cause);
        EXPECT_EQ(host.logMessagesAt(5), updateLines);
        if (row.outcome == Outcome::Stopped) {
            EXPECT_TRUE(host.logged("Warning!!! DownloadThread " + url + " is killed."));
        }
        if (row.outcome == Outcome::Downloaded) {
            EXPECT_TRUE(readFile(file) == row.script.body);
            EXPECT_EQ(update.blocks, static_cast<int64_t>((row.script.body.size() + 8091) / 8092));
        }
        if (capped) {
            EXPECT_LE(readFile(file).size(), kCap);
        }
    }
}

}  // namespace
