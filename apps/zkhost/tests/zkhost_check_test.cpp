// zkhost check against real update centers: published with zkpublish, served by nginx.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
        // v2 without the archive of the application's program.
        Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar " + kCenters +
                               "/v2 " + www_->path() + "/broken");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        fs::remove(www_->path() + "/broken/bin/zkapp.rar");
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
    Outcome update(const std::string& center, const std::string& ids = std::string()) {
        return runCommand(kBin + "/zkhost --config " + configFor(center) + " --timeout 60 update" +
                          ids);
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

TEST_F(ZkhostCheck, UpdatesAndTheNextStartSeesTheNewVersions) {
    Outcome r = update(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (const char* line : {"artifact bin/zkapp: downloaded and unpacked\n",
                             "artifact share/zkapp/changes.txt: downloaded and unpacked\n",
                             "artifact share/docs/manual.txt: downloaded and unpacked\n",
                             "component docs: installed\n", "component zkapp: installed\n",
                             "Updated:\n"
                             "  docs: 1.0.0.0 -> 1.0.1.0\n"
                             "  zkapp: 1.0.0.0 -> 1.1.0.0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(testhost::readFile(install_.file("main")), "components\\3\\bin\\zkapp\n16842752\n");

    r = check(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Up to date"), std::string::npos) << r.out;
    r = update(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Up to date: nothing to update.\n"), std::string::npos) << r.out;
}

TEST_F(ZkhostCheck, ToolkitErrorsOfTheWindowGoToTheLogAndTheUpdateFinishes) {
    // Without its layout the window reports through the toolkit's error log, which in a GUI
    // program would otherwise wait for someone to close a dialog.
    fs::remove(install_.file("resources/updateservice/update.xrc"));
    Outcome r = update(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string log = testhost::readFile(install_.file("work/zkhost.log"));
    EXPECT_NE(log.find("- Toolkit error: Missing wxXmlResource::Get()->Load() in OnInit()?\n"),
              std::string::npos)
        << log;
}

TEST_F(ZkhostCheck, AFailedUpdateSaysWhy) {
    Outcome r = update(nginx_->url("/broken"), " zkapp");
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_NE(r.out.find("artifact bin/zkapp: download failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The update failed:\n"
                         "  zkapp: not updated, still 1.0.0.0: download of bin/zkapp failed\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(install_.file("main")));
}

}  // namespace
