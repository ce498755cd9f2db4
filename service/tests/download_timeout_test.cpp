// The download timeout: 30 s unless the service's resource file "network.ini" sets another.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "service/host_access.h"
#include "testing/testhost/test_host.h"

namespace {

using Strings = std::vector<std::string>;

class DownloadTimeout : public ::testing::Test {
protected:
    void SetUp() override {
        auto& resources = host.resourceRegistry.resourcesOf("updateservice");
        resources.directory = host.root + "/resources/updateservice";
        file = resources.directory + "/network.ini";
        ASSERT_EQ(::mkdir((host.root + "/resources").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(resources.directory.c_str(), 0755), 0);
    }

    testhost::TestHost host;
    std::string file;
};

TEST_F(DownloadTimeout, IsThirtySecondsWithoutTheFileOrTheResources) {
    EXPECT_EQ(downloadTimeoutSeconds(), 30);
    host.hasResourceRegistry = false;
    EXPECT_EQ(downloadTimeoutSeconds(), 30);
    EXPECT_EQ(host.logMessages(), Strings{});
}

TEST_F(DownloadTimeout, TheFileSetsItOrIsIgnoredWithOneLine) {
    const std::string ignoredValue =
        "Download timeout file " + file +
        " ignored: DownloadTimeout must be whole seconds from 1 to 3600";
    struct Case {
        const char* name;
        std::string content;
        int seconds;
        Strings log;
    };
    const Case cases[] = {
        {"plain", "DownloadTimeout=5\n", 5, {}},
        {"section, comments, blanks, other keys",
         "; receive timeout\n# of every download\n[Network]\n  DownloadTimeout = 120  \nOther=x\n",
         120,
         {}},
        {"the upper end", "DownloadTimeout=3600", 3600, {}},
        {"no such key", "Timeout=5\n", 30, {}},
        {"zero", "DownloadTimeout=0\n", 30, {ignoredValue}},
        {"above the upper end", "DownloadTimeout=3601\n", 30, {ignoredValue}},
        {"negative", "DownloadTimeout=-5\n", 30, {ignoredValue}},
        {"not a number", "DownloadTimeout=fast\n", 30, {ignoredValue}},
        {"trailing garbage", "DownloadTimeout=12s\n", 30, {ignoredValue}},
        {"overflowing", "DownloadTimeout=99999999999999999999\n", 30, {ignoredValue}},
        {"empty value", "DownloadTimeout=\n", 30, {ignoredValue}},
        {"too large a file",
         "DownloadTimeout=5\n" + std::string(5000, ';'),
         30,
         {"Download timeout file " + file + " ignored: larger than 4096 bytes"}},
    };
    for (const Case& c : cases) {
        host.clearLog();
        ASSERT_TRUE(testhost::writeFile(file, c.content));
        EXPECT_EQ(downloadTimeoutSeconds(), c.seconds) << c.name;
        EXPECT_EQ(host.logMessagesAt(5), c.log) << c.name;
        EXPECT_EQ(host.logMessages().size(), c.log.size()) << c.name;
    }
}

TEST_F(DownloadTimeout, ADirectoryOfThatNameIsIgnored) {
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    EXPECT_EQ(downloadTimeoutSeconds(), 30);
    EXPECT_EQ(host.logMessagesAt(5),
              Strings{"Download timeout file " + file + " ignored: not a readable file"});
}

// The same file names the extra trusted CAs (relative to its directory, or absolute) and the
// proxy; a bad timeout does not drop them.
TEST_F(DownloadTimeout, TheFileAlsoSetsTheCaFileAndTheProxy) {
    struct Case {
        const char* name;
        std::string content;
        std::string caFile;
        std::string proxy;
        int seconds;
    };
    const std::string directory = host.root + "/resources/updateservice";
    const Case cases[] = {
        {"none", "DownloadTimeout=5\n", "", "", 5},
        {"relative", "CAFile = center-ca.pem\nProxy=http://u:p@127.0.0.1:3128\n",
         directory + "/center-ca.pem", "http://u:p@127.0.0.1:3128", 30},
        {"absolute, in a section", "[Network]\nCAFile=/etc/zk/ca.pem\n", "/etc/zk/ca.pem", "", 30},
        {"with a bad timeout", "DownloadTimeout=0\nCAFile=sub/ca.pem\nProxy=http://p:8080\n",
         directory + "/sub/ca.pem", "http://p:8080", 30},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(testhost::writeFile(file, c.content));
        const zkplatform::HttpSettings settings = downloadSettings();
        EXPECT_EQ(settings.caFile, c.caFile) << c.name;
        EXPECT_EQ(settings.proxy, c.proxy) << c.name;
        EXPECT_EQ(settings.timeoutSeconds, c.seconds) << c.name;
    }
}

// The same file sets the unpacking time limit; a bad value leaves 300 s with one line.
TEST_F(DownloadTimeout, TheFileAlsoSetsTheUnpackTimeLimit) {
    EXPECT_EQ(unpackTimeLimitSeconds(), 300);
    const std::string ignored = "Download timeout file " + file +
                                " ignored: UnpackTimeLimit must be whole seconds from 1 to 3600";
    const struct {
        std::string content;
        int seconds;
        Strings log;
    } cases[] = {
        {"UnpackTimeLimit=7\n", 7, {}},
        {"[Network]\nDownloadTimeout=0\n UnpackTimeLimit = 3600\n",
         3600,
         {"Download timeout file " + file +
          " ignored: DownloadTimeout must be whole seconds from 1 to 3600"}},
        {"DownloadTimeout=5\n", 300, {}},
        {"UnpackTimeLimit=0\n", 300, {ignored}},
        {"UnpackTimeLimit=1h\n", 300, {ignored}},
    };
    for (const auto& c : cases) {
        host.clearLog();
        ASSERT_TRUE(testhost::writeFile(file, c.content));
        EXPECT_EQ(unpackTimeLimitSeconds(), c.seconds) << c.content;
        EXPECT_EQ(host.logMessagesAt(5), c.log) << c.content;
    }
}

// The same file sets the lowest speed (100 bytes a second over 60 s without it; 0 bytes for
// none); a bad value leaves the default with one line, and the other key still applies.
TEST_F(DownloadTimeout, TheFileAlsoSetsTheLowestSpeed) {
    const std::string badLimit =
        "Download timeout file " + file +
        " ignored: LowSpeedLimit must be whole bytes per second from 0 to 1000000000";
    const std::string badTime = "Download timeout file " + file +
                                " ignored: LowSpeedTime must be whole seconds from 1 to 3600";
    const struct {
        std::string content;
        int64_t bytes;
        int seconds;
        Strings log;
    } cases[] = {
        {"DownloadTimeout=5\n", 100, 60, {}},
        {"[Network]\nLowSpeedLimit = 2000\nLowSpeedTime=5\n", 2000, 5, {}},
        {"LowSpeedLimit=0\n", 0, 60, {}},
        {"LowSpeedLimit=1000000000\nLowSpeedTime=3600\n", 1000000000, 3600, {}},
        {"LowSpeedLimit=1000000001\nLowSpeedTime=5\n", 100, 5, {badLimit}},
        {"LowSpeedLimit=-1\n", 100, 60, {badLimit}},
        {"LowSpeedLimit=1k\n", 100, 60, {badLimit}},
        {"LowSpeedLimit=7\nLowSpeedTime=0\n", 7, 60, {badTime}},
        {"LowSpeedTime=3601\n", 100, 60, {badTime}},
    };
    for (const auto& c : cases) {
        host.clearLog();
        ASSERT_TRUE(testhost::writeFile(file, c.content));
        const zkplatform::HttpSettings settings = downloadSettings();
        EXPECT_EQ(settings.lowSpeedBytesPerSecond, c.bytes) << c.content;
        EXPECT_EQ(settings.lowSpeedSeconds, c.seconds) << c.content;
        EXPECT_EQ(host.logMessagesAt(5), c.log) << c.content;
    }
}

}  // namespace
