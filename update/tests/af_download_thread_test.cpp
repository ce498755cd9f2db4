// The artifact download thread continues what an earlier attempt left: against the misbehaving
// server (cuts, stalls, a server without ranges, a changed validator) and nginx.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/app.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "testing/http/loopback.h"
#include "testing/http/misbehaving_server.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/testhost/toolkit.h"
#include "trust/sha256.h"
#include "update/af_download_thread.h"
#include "update/af_events.h"
#include "update/partial_download.h"
#include "zko/strings.h"

namespace {

using httptest::Behaviour;
using httptest::MisbehavingServer;
using httptest::randomBytes;
using httptest::readFile;
using httptest::Reply;
using Clock = std::chrono::steady_clock;

const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Receives a thread's events from the pending-event queue, as the downloader's sink does.
class Sink : public wxEvtHandler {
public:
    Sink() {
        Bind(EVT_AF_DOWNLOADED, [this](wxThreadEvent&) { outcome = EVT_AF_DOWNLOADED; });
        Bind(EVT_AF_FAILED, [this](wxThreadEvent&) { outcome = EVT_AF_FAILED; });
        Bind(EVT_AF_SIZE, [this](wxThreadEvent& e) {
            size = static_cast<uint64_t>(e.GetPayload<wxLongLong_t>());
        });
        Bind(EVT_AF_PROGRESS,
             [this](wxThreadEvent&) { blocks += thread ? thread->takeProgressBlocks() : 0; });
    }
    bool wait(int timeoutMs = 20000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (outcome == 0 && Clock::now() < deadline) {
            wxAppConsole::GetInstance()->ProcessPendingEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        return outcome != 0;
    }
    AFDownloadThread* thread = nullptr;
    wxEventType outcome = 0;
    uint64_t size = 0;
    int64_t blocks = 0;
};

class ResumedDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started());
        file = host.root + "/work/2.rar";
        body = randomBytes(40 * 8092 + 77, 5);
    }

    // Runs one attempt to its end; the sink has its outcome.
    void attempt(Sink& sink, const std::string& path) {
        zko::ref_ptr<AFDownloadThread> thread(
            new AFDownloadThread(&sink, zko::toUnicode(file), zko::toUnicode(server.url(path))));
        sink.thread = thread.get();
        EXPECT_TRUE(sink.wait());
        thread.reset();
        sink.thread = nullptr;
    }
    std::string lastRequest() const { return server.requests().back(); }
    // What is kept to be continued once the run has committed (which forgets the whole
    // downloads kept until then).
    int leftovers() const {
        PartialDownload::forgetCompleted(host.root + "/work");
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(host.root + "/work"))
            count += entry.path().filename().string().rfind("resume-", 0) == 0;
        return count;
    }

    testhost::TestHost host;
    MisbehavingServer server;
    std::string file;
    std::string body;
};

TEST_F(ResumedDownload, ACutArtifactIsContinuedOrFetchedWholeAgain) {
    struct Case {
        const char* name;
        Behaviour cut;         // how the first attempt ends
        std::string etag;      // the first attempt's validator
        Reply second;          // what the server does next
        std::string expected;  // the file in the end
    };
    Reply same{Behaviour::Serve, body, 0, ""};
    same.etag = "\"v1\"";
    same.ranges = true;
    Reply ignoring = same;
    ignoring.ranges = false;
    const std::string changedBody = randomBytes(body.size() + 100, 6);
    Reply changed{Behaviour::Serve, changedBody, 0, ""};
    changed.etag = "\"v2\"";
    changed.ranges = true;
    const Case cases[] = {
        {"cut, continued", Behaviour::CutShort, "\"v1\"", same, body},
        {"reset, continued", Behaviour::Reset, "\"v1\"", same, body},
        {"a server that ignores ranges", Behaviour::CutShort, "\"v1\"", ignoring, body},
        {"a changed validator", Behaviour::CutShort, "\"v1\"", changed, changedBody},
        {"no validator at first", Behaviour::CutShort, "", same, body},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "/a" + std::to_string(++n) + ".rar";
        Reply first{c.cut, body, 100000, ""};
        first.etag = c.etag;
        server.setReply(path, first);
        Sink failed;
        attempt(failed, path);
        EXPECT_EQ(failed.outcome, EVT_AF_FAILED) << c.name;
        // What arrived is set aside when it can be continued, else left as it is.
        EXPECT_EQ(exists(file), c.etag.empty()) << c.name;
        EXPECT_EQ(leftovers(), c.etag.empty() ? 0 : 2) << c.name;

        server.setReply(path, c.second);
        Sink done;
        attempt(done, path);
        EXPECT_EQ(done.outcome, EVT_AF_DOWNLOADED) << c.name;
        EXPECT_TRUE(readFile(file) == c.expected) << c.name;
        EXPECT_EQ(done.size, c.expected.size()) << c.name;
        // Every block of the file is counted, those kept from the first attempt too.
        EXPECT_GE(done.blocks, static_cast<int64_t>(c.expected.size() / 8092)) << c.name;
        // The second attempt asks for the rest whenever the first one left a validator.
        EXPECT_EQ(lastRequest().find("\r\nRange: bytes=100000-") != std::string::npos,
                  !c.etag.empty())
            << c.name << "\n"
            << lastRequest();
        EXPECT_EQ(lastRequest().find("\r\nIf-Range: " + c.etag) != std::string::npos,
                  !c.etag.empty())
            << c.name;
        EXPECT_EQ(leftovers(), 0) << c.name;
        ::unlink(file.c_str());
    }
}

// A download stopped in the middle (the user's Ctrl-C ends the host, which stops its threads)
// is continued by the next one of the same URL, as in the next run.
TEST_F(ResumedDownload, AStoppedDownloadIsContinuedByTheNextOne) {
    Reply stall{Behaviour::Stall, body, 50000, ""};
    stall.etag = "\"v1\"";
    server.setReply("/s.rar", stall);
    {
        Sink stopped;
        zko::ref_ptr<AFDownloadThread> thread(new AFDownloadThread(
            &stopped, zko::toUnicode(file), zko::toUnicode(server.url("/s.rar"))));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (server.requests().empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto started = Clock::now();
        thread.reset();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_FALSE(stopped.wait(200));
    }
    Reply rest{Behaviour::Serve, body, 0, ""};
    rest.etag = "\"v1\"";
    rest.ranges = true;
    server.setReply("/s.rar", rest);
    Sink done;
    attempt(done, "/s.rar");
    EXPECT_EQ(done.outcome, EVT_AF_DOWNLOADED);
    EXPECT_TRUE(readFile(file) == body);
    EXPECT_NE(lastRequest().find("\r\nRange: bytes=50000-"), std::string::npos) << lastRequest();
    EXPECT_NE(lastRequest().find("\r\nIf-Range: \"v1\""), std::string::npos) << lastRequest();
}

// While the body arrives, the .part is a second name of the local file and its record vouches
// for what arrived (a checkpoint), so a process killed outright (which runs no code of its own)
// leaves those bytes to the next attempt. The state of the moment of the kill is taken while the
// download stalls and put back after the thread has gone: the next attempt continues from the
// checkpoint, and the killed attempt's archive, still a name of the kept bytes, is dropped
// before a later download of its number could empty them.
TEST_F(ResumedDownload, ACheckpointKeepsWhatArrivedForAProcessKilledOutright) {
    const std::string work = host.root + "/work";
    // Checkpoints come every kMinCheckpointBytes for an entity of this size: the stall comes
    // after two of them, and the second vouches for what the next attempt continues.
    const int64_t step = PartialDownload::kMinCheckpointBytes;
    body = randomBytes(static_cast<size_t>(3 * step) + 77, 6);
    const size_t stallAt = static_cast<size_t>(2 * step + step / 2);
    Reply stall{Behaviour::Stall, body, stallAt, ""};
    stall.etag = "\"v1\"";
    stall.ranges = true;
    stall.misbehaveFirst = 1;
    server.setReply("/c.rar", stall);
    // The bytes a record vouches for: its fourth line.
    const auto vouched = [](const std::string& text) -> int64_t {
        std::istringstream lines(text);
        std::string line;
        for (int i = 0; i < 4 && std::getline(lines, line); ++i) {
        }
        return line.empty() ? 0 : std::stoll(line);
    };
    std::string part, record, partBytes, recordText;
    int64_t kept = 0;
    {
        Sink killed;
        zko::ref_ptr<AFDownloadThread> thread(new AFDownloadThread(
            &killed, zko::toUnicode(file), zko::toUnicode(server.url("/c.rar"))));
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            for (const auto& entry : std::filesystem::directory_iterator(work)) {
                const std::string name = entry.path().string();
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".info") == 0)
                    record = name;
            }
            if (!record.empty()) {
                recordText = readFile(record);
                kept = recordText.size() > 1 && recordText.back() == '\n' ? vouched(recordText) : 0;
                if (kept >= 2 * step)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(kept, 2 * step) << recordText;
        ASSERT_LE(kept, static_cast<int64_t>(stallAt)) << recordText;
        part = record.substr(0, record.size() - 5) + ".part";
        struct stat local {
        }, partInfo{};
        ASSERT_EQ(::stat(file.c_str(), &local), 0);
        ASSERT_EQ(::stat(part.c_str(), &partInfo), 0);
        EXPECT_EQ(local.st_ino, partInfo.st_ino) << "the .part is the local file";
        // Everything that arrived is in the file; the record vouches for its beginning.
        const auto deadlineAll = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadlineAll && readFile(part).size() < stallAt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        partBytes = readFile(part);
        EXPECT_TRUE(partBytes == body.substr(0, stallAt));
        EXPECT_EQ(killed.outcome, 0);
        thread.reset();
    }
    // What the kill left: the pair of the checkpoint, the archive a second name of the .part.
    ::unlink(file.c_str());
    std::ofstream(part, std::ios::binary | std::ios::trunc) << partBytes;
    std::ofstream(record, std::ios::binary | std::ios::trunc) << recordText;
    const std::string killedArchive = work + "/7.rar";
    ASSERT_EQ(::link(part.c_str(), killedArchive.c_str()), 0);

    Sink done;
    attempt(done, "/c.rar");
    EXPECT_EQ(done.outcome, EVT_AF_DOWNLOADED);
    EXPECT_TRUE(readFile(file) == body);
    EXPECT_NE(lastRequest().find("\r\nRange: bytes=" + std::to_string(kept) + "-\r\n"),
              std::string::npos)
        << lastRequest();
    EXPECT_FALSE(exists(killedArchive));
    EXPECT_EQ(leftovers(), 0);
}

// A whole download stays kept until the run commits: a run killed while it unpacks or installs
// leaves it to the next, which asks for its last byte only (and so learns whether the server
// still has that entity); the commit forgets it.
TEST_F(ResumedDownload, AWholeDownloadIsKeptUntilTheRunCommits) {
    Reply whole{Behaviour::Serve, body, 0, ""};
    whole.etag = "\"v1\"";
    whole.ranges = true;
    server.setReply("/w.rar", whole);
    Sink first;
    attempt(first, "/w.rar");
    ASSERT_EQ(first.outcome, EVT_AF_DOWNLOADED);
    EXPECT_TRUE(readFile(file) == body);
    // The run killed before its commit: its archive is gone with the next run's repair.
    ::unlink(file.c_str());
    Sink again;
    attempt(again, "/w.rar");
    EXPECT_EQ(again.outcome, EVT_AF_DOWNLOADED);
    EXPECT_TRUE(readFile(file) == body);
    EXPECT_NE(lastRequest().find("\r\nRange: bytes=" + std::to_string(body.size() - 1) + "-\r\n"),
              std::string::npos)
        << lastRequest();
    EXPECT_EQ(PartialDownload::forgetCompleted(host.root + "/work"), 1);
    EXPECT_EQ(leftovers(), 0);
}

// A continued body is checked by the announced size and SHA-256 like a whole one: the hash covers
// the kept bytes too, and a result that does not match is not continued again.
TEST_F(ResumedDownload, AContinuedBodyIsCheckedByTheAnnouncedHash) {
    zktrust::SizedDigest right;
    right.valid = true;
    right.size = static_cast<long long>(body.size());
    {
        zktrust::Sha256 hash;
        hash.update(body.data(), body.size());
        right.sha256 = hash.finish();
    }
    zktrust::SizedDigest wrong = right;
    wrong.sha256[0] ^= 1;
    for (const zktrust::SizedDigest* expected : {&right, &wrong}) {
        const bool matches = expected == &right;
        Reply cut{Behaviour::CutShort, body, 100000, ""};
        cut.etag = "\"v1\"";
        server.setReply("/h.rar", cut);
        Sink failed;
        {
            zko::ref_ptr<AFDownloadThread> thread(new AFDownloadThread(
                &failed, zko::toUnicode(file), zko::toUnicode(server.url("/h.rar")), expected));
            EXPECT_TRUE(failed.wait());
        }
        EXPECT_EQ(failed.outcome, EVT_AF_FAILED);
        Reply rest{Behaviour::Serve, body, 0, ""};
        rest.etag = "\"v1\"";
        rest.ranges = true;
        server.setReply("/h.rar", rest);
        Sink done;
        {
            zko::ref_ptr<AFDownloadThread> thread(new AFDownloadThread(
                &done, zko::toUnicode(file), zko::toUnicode(server.url("/h.rar")), expected));
            EXPECT_TRUE(done.wait());
        }
        EXPECT_NE(lastRequest().find("\r\nRange: bytes=100000-"), std::string::npos);
        EXPECT_EQ(done.outcome, matches ? EVT_AF_DOWNLOADED : EVT_AF_FAILED) << matches;
        EXPECT_EQ(host.logged("Download of " + server.url("/h.rar") + " failed: its SHA-256 is " +
                              zktrust::toHex(right.sha256) + ", the registry announces " +
                              zktrust::toHex(wrong.sha256)),
                  !matches);
        // Nothing is kept to be continued: done, or not the announced file.
        EXPECT_EQ(leftovers(), 0) << matches;
        ::unlink(file.c_str());
    }
}

// What a kill or a power cut can leave of the kept pair, at each point of setting it aside
// ("resume-<hash>.part", then its record "resume-<hash>.info") and of taking it up again: only a
// record that describes the .part exactly is continued; anything else is removed and the file is
// fetched whole, never made of bytes that do not belong to it. The downloads here announce no
// hash, so nothing after the transport would catch a wrong beginning.
TEST_F(ResumedDownload, OnlyAKeptPairThatAgreesIsContinued) {
    const std::string work = host.root + "/work";
    // The pair that a cut first attempt leaves.
    auto keptPair = [&](const std::string& path, std::string* part, std::string* record) {
        Reply cut{Behaviour::CutShort, body, 100000, ""};
        cut.etag = "\"v1\"";
        server.setReply(path, cut);
        Sink failed;
        attempt(failed, path);
        ASSERT_EQ(failed.outcome, EVT_AF_FAILED);
        for (const auto& entry : std::filesystem::directory_iterator(work)) {
            const std::string name = entry.path().string();
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
                *part = name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".info") == 0)
                *record = name;
        }
        ASSERT_FALSE(part->empty());
        ASSERT_FALSE(record->empty());
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& part, const std::string& record)> crash;
        bool continued;
    };
    const Case cases[] = {
        {"the pair as kept", [](const std::string&, const std::string&) {}, true},
        {"killed after a checkpoint: the .part holds more than its record vouches for",
         [](const std::string& part, const std::string&) {
             std::ofstream(part, std::ios::binary | std::ios::app) << std::string(3000, '?');
         },
         true},
        {"killed before the record was written (a .part alone)",
         [](const std::string&, const std::string& record) { ::unlink(record.c_str()); }, false},
        {"killed while the record was written (its temporary file, no record)",
         [](const std::string&, const std::string& record) {
             ::rename(record.c_str(), (record + ".tmp").c_str());
         },
         false},
        {"killed after the .part was taken up (a record alone)",
         [](const std::string& part, const std::string&) { ::unlink(part.c_str()); }, false},
        {"a power cut: the .part's bytes never reached the disk",
         [](const std::string& part, const std::string&) {
             const std::string bytes = readFile(part);
             std::ofstream(part, std::ios::binary | std::ios::trunc)
                 << std::string(bytes.size(), '\0');
         },
         false},
        {"a power cut: the .part shorter than its record says",
         [](const std::string& part, const std::string&) { ::truncate(part.c_str(), 50000); },
         false},
        {"a record of the earlier format, without the .part's size and hash",
         [](const std::string&, const std::string& record) {
             const std::string text = readFile(record);
             size_t end = 0;
             for (int line = 0; line < 3; ++line)
                 end = text.find('\n', end) + 1;
             std::ofstream(record, std::ios::binary | std::ios::trunc) << text.substr(0, end);
         },
         false},
        {"a record that names another URL",
         [](const std::string&, const std::string& record) {
             const std::string text = readFile(record);
             std::ofstream(record, std::ios::binary | std::ios::trunc) << "x" << text;
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/k" + std::to_string(++n) + ".rar";
        std::string part, record;
        keptPair(path, &part, &record);
        c.crash(part, record);

        Reply rest{Behaviour::Serve, body, 0, ""};
        rest.etag = "\"v1\"";
        rest.ranges = true;
        server.setReply(path, rest);
        Sink done;
        attempt(done, path);
        EXPECT_EQ(done.outcome, EVT_AF_DOWNLOADED);
        EXPECT_TRUE(readFile(file) == body);
        EXPECT_EQ(lastRequest().find("\r\nRange: ") != std::string::npos, c.continued)
            << lastRequest();
        // From what the record vouches for, whatever more the .part held.
        if (c.continued) {
            EXPECT_NE(lastRequest().find("\r\nRange: bytes=100000-\r\n"), std::string::npos)
                << lastRequest();
        }
        EXPECT_EQ(leftovers(), 0);
        ::unlink(file.c_str());
    }
}

}  // namespace
