// zkhost update over long downloads from nginx on a slow line (limit_rate): runs killed part way
// keep what arrived for the next run, which never splices two files; a run that keeps
// downloading outlasts --timeout, and one that makes no progress is ended by it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "testing/http/misbehaving_server.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/zkhost/run_command.h"

namespace {

namespace fs = std::filesystem;
using zkhosttest::Outcome;
using zkhosttest::runCommand;
using zkhosttest::waitUntil;
using Clock = std::chrono::steady_clock;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenters = std::string(ZK_SOURCE_DIR) + "/examples/center";
const std::string kSign =
    " --sign " + std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key";

// The program of the slow centers, and what nginx sends of it a second. nginx sends the first
// second's worth of each request at once (an eighth of the program), so most of each run is
// limited (the bytes in flight at a kill are lost, as they are on a real line).
constexpr size_t kProgramBytes = 16 * 1024 * 1024;
const char kRate[] = "2m";

std::string randomProgram(unsigned seed, size_t size) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

class ZkhostDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        const std::string www = www_->path();
        testhost::writeFile(www + "/program.a", randomProgram(1, kProgramBytes));
        testhost::writeFile(www + "/program.b", randomProgram(2, kProgramBytes));
        testhost::writeFile(www + "/program.small", randomProgram(3, 1024 * 1024));
        // The example's v2 with a large program: signed ("slow"), unsigned ("changed", and the
        // same center with another program of the same size, "changed-b"), and with a smaller
        // one on a slower line ("trickle").
        struct Center {
            const char* name;
            const char* program;
            bool signedCenter;
        };
        for (const Center& c :
             {Center{"slow", "program.a", true}, Center{"changed-a", "program.a", false},
              Center{"changed-b", "program.b", false}, Center{"trickle", "program.small", true}}) {
            Outcome r =
                runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar" +
                           (c.signedCenter ? kSign : std::string()) + " --file bin/zkapp=" + www +
                           "/" + c.program + " " + kCenters + "/v2 " + www + "/" + c.name);
            ASSERT_EQ(r.exitCode, 0) << r.out;
        }
        httptest::NginxOptions options;
        options.serverDirectives = std::string("location /slow/ { limit_rate ") + kRate +
                                   "; }\n location /changed/ { limit_rate " + kRate +
                                   "; }\n location /trickle/ { limit_rate 128k; }\n";
        nginx_ = new httptest::NginxServer(www, options);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete www_;
    }

    void SetUp() override {
        ASSERT_TRUE(nginx_->started()) << nginx_->error();
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
    }

    std::string configFor(const std::string& center) {
        const std::string ini =
            zkhosttest::withCenter(testhost::readFile(install_.file("zkhost.ini")), center,
                                   std::string(ZK_BINARY_DIR) + "/plugins");
        EXPECT_NE(ini, "") << "zkhost.ini lacks a key of the center or the plug-ins";
        const std::string path = install_.file("run.ini");
        testhost::writeFile(path, ini);
        return path;
    }
    // zkhost update as a console host (no window).
    std::string update(const std::string& center, int timeoutSeconds) {
        return "env -u DISPLAY -u WAYLAND_DISPLAY " + kBin + "/zkhost --config " +
               configFor(center) + " --timeout " + std::to_string(timeoutSeconds) + " update";
    }

    // The most of the program's archive that the working directory holds (its numbered archive
    // being written, or the bytes kept of it).
    uint64_t received() {
        static const std::regex kDownload("[0-9]+\\.rar|resume-.*\\.part");
        uint64_t most = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(install_.file("work"), error)) {
            std::error_code ignored;
            if (std::regex_match(entry.path().filename().string(), kDownload))
                most = std::max<uint64_t>(most, fs::file_size(entry.path(), ignored));
        }
        return most;
    }

    // Starts an update from `center` and kills it with SIGKILL once `fraction` of the archive
    // `archive` has arrived, and this run has added to what the runs before it kept. What the
    // working directory held then goes to `kills`.
    void killPartWay(const std::string& center, const std::string& archive, double fraction) {
        const uint64_t size = fs::file_size(www_->path() + archive);
        const uint64_t before = received();
        const pid_t pid = zkhosttest::startCommand(update(center, 60), install_.file("out.txt"));
        const bool reached = waitUntil([&] {
            const uint64_t now = received();
            return now >= size * fraction && now > before;
        });
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        kills_ += std::to_string(before) + " -> " + std::to_string(received()) + " of " +
                  std::to_string(size) + "\n";
        ASSERT_TRUE(reached) << fraction << ": " << kills_
                             << testhost::readFile(install_.file("out.txt"));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the kill\n"
                                         << kills_ << testhost::readFile(install_.file("out.txt"));
    }

    // The application's program as installed ("main" names it).
    std::string installedProgram() {
        std::string entry = testhost::readFile(install_.file("main"));
        entry = entry.substr(0, entry.find('\n'));
        for (char& c : entry)
            c = c == '\\' ? '/' : c;
        return testhost::readFile(install_.path() + "/" + entry);
    }

    static testhost::TempDir* www_;
    static httptest::NginxServer* nginx_;
    testhost::TempDir install_;
    std::string kills_;  // what each kill left: the bytes kept before the run, and after
};

testhost::TempDir* ZkhostDownload::www_ = nullptr;
httptest::NginxServer* ZkhostDownload::nginx_ = nullptr;

// Three runs killed at 30, 60 and 90 % of the program's download and a fourth that completes
// fetch the program's archive little more than once: each run continues where the killed one's
// last checkpoint was (a ranged request, 206; nginx's log has the bytes sent of each request).
TEST_F(ZkhostDownload, RunsKilledPartWayFetchTheArtifactAboutOnce) {
    const std::string archive = "/slow/bin/zkapp.rar";
    const uint64_t size = fs::file_size(www_->path() + archive);
    for (double fraction : {0.3, 0.6, 0.9})
        ASSERT_NO_FATAL_FAILURE(killPartWay(nginx_->url("/slow"), archive, fraction));
    Outcome r = runCommand(update(nginx_->url("/slow"), 60));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("  zkapp: 1.0.0.0 -> 1.1.0.0\n"), std::string::npos) << r.out;
    EXPECT_TRUE(installedProgram() == testhost::readFile(www_->path() + "/program.a"));

    // Every request is logged once nginx has noticed its end: the count has stopped growing.
    // (Under a sanitizer a killed run may not have asked for the program yet, so the count of
    // requests is not fixed; what was sent is.)
    int logged = -1;
    auto settled = Clock::now();
    ASSERT_TRUE(waitUntil([&] {
        const int now = nginx_->requestsFor(archive);
        if (now != logged) {
            logged = now;
            settled = Clock::now();
        }
        return logged >= 2 && Clock::now() - settled > std::chrono::seconds(2);
    })) << kills_
        << nginx_->accessLog();
    const uint64_t sent = nginx_->bodyBytesSentFor(archive);
    EXPECT_LE(sent, size * 13 / 10) << sent << " bytes sent for " << size << "\n"
                                    << kills_ << nginx_->accessLog();
    EXPECT_GE(sent, size);
    // The first request only is answered whole.
    const std::string whole = "GET " + archive + " HTTP/1.1 200 ";
    const std::string log = nginx_->accessLog();
    EXPECT_NE(log.find(whole), std::string::npos) << log;
    EXPECT_EQ(log.find(whole, log.find(whole) + 1), std::string::npos) << log;
    // Nothing of the download is left to continue.
    for (const auto& entry : fs::directory_iterator(install_.file("work")))
        EXPECT_NE(entry.path().filename().string().rfind("resume-", 0), 0u) << entry.path();
}

// The program's archive changes on the server after a run was killed part way (a center without
// a signature, so nothing announces its hash): the next run's ranged request names the kept
// bytes' validator (If-Range), gets the new file whole, and installs it; never the old beginning
// with the new end.
TEST_F(ZkhostDownload, AFileChangedOnTheServerAfterAKillIsNotSpliced) {
    fs::remove(install_.file("resources/updateservice/trusted.pub"));
    const std::string archive = "/changed/bin/zkapp.rar";
    const std::string served = www_->path() + archive;
    const auto publish = [&](const std::string& from) {
        fs::copy(www_->path() + "/" + from, www_->path() + "/changed",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };
    publish("changed-a");
    const std::string original = testhost::readFile(served);
    ASSERT_NO_FATAL_FAILURE(killPartWay(nginx_->url("/changed"), archive, 0.5));
    // The center published anew with another program of the same size: the archive is as large
    // as before, with a later modification time.
    const auto modified = fs::last_write_time(served);
    publish("changed-b");
    fs::last_write_time(served, modified + std::chrono::seconds(10));
    ASSERT_EQ(fs::file_size(served), original.size());
    ASSERT_NE(testhost::readFile(served), original);

    const size_t requestsBefore = nginx_->accessLog().size();
    Outcome r = runCommand(update(nginx_->url("/changed"), 60));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(installedProgram() == testhost::readFile(www_->path() + "/program.b"));
    // The first attempt got the new file whole: no spliced file failed its hash first.
    EXPECT_EQ(testhost::readFile(install_.file("work/zkhost.log")).find("Download of "),
              std::string::npos)
        << testhost::readFile(install_.file("work/zkhost.log"));
    const std::string log = nginx_->accessLog().substr(requestsBefore);
    EXPECT_EQ(log.find("GET " + archive + " HTTP/1.1 206 "), std::string::npos) << log;
    EXPECT_NE(log.find("GET " + archive + " HTTP/1.1 200 "), std::string::npos) << log;
}

// --timeout counts the time without progress: a download that takes twice as long as the timeout
// but keeps arriving completes; one that stops arriving ends the run with exit code 3 after the
// timeout, before the download's own limit (30 s without data) would.
TEST_F(ZkhostDownload, TheTimeoutEndsARunWithoutProgressOnly) {
    const auto started = Clock::now();
    // A few seconds without progress, so that a slow start (a sanitizer build on a busy machine)
    // is not taken for a stall.
    const int timeout = 4;
    Outcome r = runCommand(update(nginx_->url("/trickle"), timeout));
    const auto took = Clock::now() - started;
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("  zkapp: 1.0.0.0 -> 1.1.0.0\n"), std::string::npos) << r.out;
    EXPECT_GT(took, std::chrono::seconds(timeout + 1)) << "the download was not slow";

    // The same center, whose program's archive stops after a part.
    httptest::MisbehavingServer stalling;
    ASSERT_TRUE(stalling.started());
    const std::string center = www_->path() + "/trickle";
    for (const auto& entry : fs::recursive_directory_iterator(center)) {
        if (!entry.is_regular_file())
            continue;
        const std::string relative = "/" + fs::relative(entry.path(), center).string();
        httptest::Reply reply;
        reply.body = testhost::readFile(entry.path().string());
        if (relative == "/bin/zkapp.rar") {
            reply.behaviour = httptest::Behaviour::Stall;
            reply.cutAfter = 100000;
        }
        stalling.setReply(relative, reply);
    }
    fs::remove_all(install_.path());
    fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
    const auto stalledStart = Clock::now();
    r = runCommand(update(stalling.url(""), timeout));
    const auto stalledTook = Clock::now() - stalledStart;
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_NE(r.out.find("No outcome of the update: it made no progress for " +
                         std::to_string(timeout) + " seconds.\n"),
              std::string::npos)
        << r.out;
    EXPECT_LT(stalledTook, std::chrono::seconds(20));
}

}  // namespace
