// zkhost check against real update centers: published with zkpublish, served by nginx.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/zkhost/tests/run_command.h"
#include "testing/http/loopback.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenters = std::string(ZK_SOURCE_DIR) + "/examples/center";

using zkhosttest::Outcome;
using zkhosttest::runCommand;

class ZkhostCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        for (const char* version : {"v1", "v2"}) {
            Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar " + kCenters +
                                   "/" + version + " " + www_->path() + "/" + version);
            ASSERT_EQ(r.exitCode, 0) << r.out;
        }
        nginx_ = new httptest::NginxServer(www_->path());
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete www_;
    }

    void SetUp() override {
        ASSERT_TRUE(nginx_->started()) << nginx_->error();
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
    }

    // The example installation's configuration with its update center at `center` (a URL
    // prefix), the plug-ins of the build, and the log in the copy's work directory.
    std::string configFor(const std::string& center) {
        std::string ini = testhost::readFile(install_.file("zkhost.ini"));
        auto replaceLine = [&ini](const std::string& key, const std::string& value) {
            size_t at = ini.find("\n" + key + "=");
            ASSERT_NE(at, std::string::npos) << key;
            size_t end = ini.find('\n', at + 1);
            ini.replace(at + 1, end - at - 1, key + "=" + value);
        };
        replaceLine("SimpleVersionUrl", center + "/simpleversion.rar");
        replaceLine("RegistryUrl", center + "/registry.rar");
        replaceLine("PluginDirectory", std::string(ZK_BINARY_DIR) + "/plugins");
        std::string path = install_.file("check.ini");
        testhost::writeFile(path, ini);
        return path;
    }

    Outcome check(const std::string& center) {
        return runCommand(kBin + "/zkhost --config " + configFor(center) + " --timeout 60 check");
    }

    static testhost::TempDir* www_;
    static httptest::NginxServer* nginx_;
    testhost::TempDir install_;
};

testhost::TempDir* ZkhostCheck::www_ = nullptr;
httptest::NginxServer* ZkhostCheck::nginx_ = nullptr;

TEST_F(ZkhostCheck, ReportsTheNewerComponents) {
    Outcome r = check(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("Updates available:\n"
                         "  docs: installed 1.0.0.0, available 1.0.1.0\n"
                         "  zkapp: installed 1.0.0.0, available 1.1.0.0\n"),
              std::string::npos)
        << r.out;
}

TEST_F(ZkhostCheck, ReportsUpToDate) {
    Outcome r = check(nginx_->url("/v1"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Up to date"), std::string::npos) << r.out;
    // No registry was fetched for an installation that is up to date.
    EXPECT_EQ(nginx_->accessLog().find("/v1/registry.rar"), std::string::npos);
}

TEST_F(ZkhostCheck, ReportsAFailureWithItsReason) {
    uint16_t closed = httptest::freeLoopbackPort();
    std::string center = "http://127.0.0.1:" + std::to_string(closed) + "/center";
    Outcome r = check(center);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("The check failed.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Cannot download simpleversion from update center  " + center +
                         "/simpleversion.rar !"),
              std::string::npos)
        << r.out;
}

// An extraction tool that hangs and ignores the terminate signal does not outlive zkhost when it
// gives up: the tool is killed, and nothing of it is left, not even a zombie.
TEST_F(ZkhostCheck, GivingUpEndsAHangingTool) {
    const std::string tool = install_.file("components/0/unrar");
    const std::string pidFile = install_.file("tool.pid");
    fs::remove(tool);
    ASSERT_TRUE(testhost::writeFile(
        tool, "#!/bin/sh\ntrap '' TERM\necho $$ > " + pidFile + "\nexec sleep 60\n"));
    fs::permissions(tool, fs::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    Outcome r = runCommand(kBin + "/zkhost --config " + configFor(nginx_->url("/v2")) +
                           " --timeout 2 check");
    // Until the output ends: the tool holds zkhost's output open for as long as it lives.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    const std::string text = testhost::readFile(pidFile);
    ASSERT_FALSE(text.empty()) << "the tool never ran: " << r.out;
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    // The system reaps what zkhost left behind as soon as zkhost has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool gone = false;
    while (!(gone = ::kill(pid, 0) != 0 && errno == ESRCH) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "the tool " << pid << " outlived zkhost";
    if (!gone)
        ::kill(pid, SIGKILL);
}

}  // namespace
