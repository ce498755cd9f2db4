// The download timeout: 30 s unless the service's resource file "network.ini" sets another.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "service/host_access.h"
#include "testing/testhost/test_host.h"

namespace {

using Strings = std::vector<std::string>;

// Gives each test a test host whose "updateservice" resources lie in a new directory that does not
// hold network.ini yet. A test writes the file, asks the service's accessors for a setting, and
// compares both the value and the exact log lines with what it expects.
class DownloadTimeout : public ::testing::Test {
protected:
    void SetUp() override {
        // A reference, so that setting the directory below changes the host's own entry and not a
        // copy.
        auto& resources = host.resourceRegistry.resourcesOf("updateservice");
        resources.directory = host.root + "/resources/updateservice";
        file = resources.directory + "/network.ini";
        // The parent comes first because mkdir() makes one level only; it also fails on a
        // directory that exists, so the assertions show that the tree is new.
        ASSERT_EQ(::mkdir((host.root + "/resources").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(resources.directory.c_str(), 0755), 0);
    }

    // The line that refuses line `line` of the file.
    std::string refused(int line, const std::string& why,
                        const std::string& instead = "the line is ignored") const {
        return "Network settings " + file + ":" + std::to_string(line) + ": " + why + "; " +
               instead;
    }

    // gtest builds a new fixture object for every test, so a change such as hasResourceRegistry =
    // false does not reach the next one.
    testhost::TestHost host;
    std::string file;
};

// The directory exists here but the file does not. readNetworkSettings() reports a problem for a
// path it cannot stat and none for an empty path, so the empty log at the end requires a missing
// resource to be treated as the latter.
TEST_F(DownloadTimeout, IsThirtySecondsWithoutTheFileOrTheResources) {
    EXPECT_EQ(downloadTimeoutSeconds(), 30);
    host.hasResourceRegistry = false;
    EXPECT_EQ(downloadTimeoutSeconds(), 30);
    // The log is not cleared between the two calls, so this covers both, at every level.
    EXPECT_EQ(host.logMessages(), Strings{});
}

TEST_F(DownloadTimeout, TheFileSetsItOrIsIgnoredWithOneLine) {
    const auto ignoredValue = [this](int line, const std::string& value) {
        return refused(
            line, "DownloadTimeout must be whole seconds from 1 to 3600, not \"" + value + "\"",
            "the line is ignored and DownloadTimeout stays 30");
    };
    // `seconds` is the timeout in effect after the read, which is the default 30 wherever the line
    // or the file is refused; `log` holds the complete level 5 output.
    struct Case {
        const char* name;
        std::string content;
        int seconds;
        Strings log;
    };
    const Case cases[] = {
        {"plain", "DownloadTimeout=5\n", 5, {}},
        {"section, comments, blanks",
         "; receive timeout\n# of every download\n[Network]\n\n  DownloadTimeout = 120  \r\n",
         120,
         {}},
        {"the upper end", "DownloadTimeout=3600", 3600, {}},
        {"zero", "DownloadTimeout=0\n", 30, {ignoredValue(1, "0")}},
        {"above the upper end", "\nDownloadTimeout=3601\n", 30, {ignoredValue(2, "3601")}},
        {"negative", "DownloadTimeout=-5\n", 30, {ignoredValue(1, "-5")}},
        {"not a number", "DownloadTimeout=fast\n", 30, {ignoredValue(1, "fast")}},
        {"trailing garbage", "DownloadTimeout=12s\n", 30, {ignoredValue(1, "12s")}},
        {"overflowing",
         "DownloadTimeout=99999999999999999999\n",
         30,
         {ignoredValue(1, "99999999999999999999")}},
        {"empty value", "DownloadTimeout=\n", 30, {ignoredValue(1, "")}},
        {"too large a file",
         "DownloadTimeout=5\n" + std::string(5000, ';'),
         30,
         {"Download timeout file " + file + " ignored: larger than 4096 bytes"}},
    };
    // Every case overwrites the same file and expects its own result, so a value remembered from
    // an earlier call would fail here.
    for (const Case& c : cases) {
        host.clearLog();
        // Asserted, because after a failed write the checks below would run against the content of
        // the case before.
        ASSERT_TRUE(testhost::writeFile(file, c.content));
        EXPECT_EQ(downloadTimeoutSeconds(), c.seconds) << c.name;
        EXPECT_EQ(host.logMessagesAt(5), c.log) << c.name;
        // Together with the check above, the total count rules out extra lines at other levels.
        EXPECT_EQ(host.logMessages().size(), c.log.size()) << c.name;
    }
}

// A line that is not what the file takes (a misspelt key, a section of another name, a key set
// twice, a line that sets nothing) is refused with a line that names the file, the line and why;
// the rest of the file applies.
TEST_F(DownloadTimeout, ALineItDoesNotTakeIsRefusedByFileAndLine) {
    // Repeats the reader's kKeys text word for word; a key added there must be added here, in the
    // same order.
    const std::string keys =
        " (the keys are DownloadTimeout, UnpackTimeLimit, LowSpeedLimit, LowSpeedTime, CAFile and "
        "Proxy)";
    struct Case {
        const char* name;
        std::string content;
        int seconds;
        // A second setting beside the timeout, to show that the lines around a refused one still
        // take effect.
        std::string proxy;
        Strings log;
    };
    const Case cases[] = {
        {"a misspelt key",
         "Proxy=http://p:1\nDownlaodTimeout=5\n",
         30,
         "http://p:1",
         {refused(2, "unknown key DownlaodTimeout" + keys)}},
        {"a key of another case",
         "[Network]\ndownloadtimeout = 5\nDownloadTimeout=7\n",
         7,
         "",
         {refused(2, "unknown key downloadtimeout" + keys)}},
        {"an unknown key before a section",
         "Timeout=5\n[Network]\nDownloadTimeout=8\n",
         8,
         "",
         {refused(1, "unknown key Timeout" + keys)}},
        {"a section of another name",
         "DownloadTimeout=5\n[Netwrok]\nProxy=http://p:1\nBogus\n[Network]\nLowSpeedTime=9\n",
         5,
         "",
         {refused(2, "unknown section [Netwrok] (the file's only section is [Network])",
                  "the section is ignored with all of its lines")}},
        {"a key set twice",
         "DownloadTimeout=5\nProxy=http://p:1\n DownloadTimeout = 9\n",
         5,
         "http://p:1",
         {refused(3, "DownloadTimeout is set again (first on line 1)")}},
        {"a bad value set again",
         "DownloadTimeout=0\nDownloadTimeout=9\n",
         30,
         "",
         {refused(1, "DownloadTimeout must be whole seconds from 1 to 3600, not \"0\"",
                  "the line is ignored and DownloadTimeout stays 30"),
          refused(2, "DownloadTimeout is set again (first on line 1)")}},
        {"not key = value, and no key",
         "DownloadTimeout 5\n[Network\n=5\nProxy=http://p:1\n",
         30,
         "http://p:1",
         {refused(1,
                  "\"DownloadTimeout 5\" is not a key = value line (nor a [section] or a "
                  "comment)"),
          refused(2, "\"[Network\" is not a key = value line (nor a [section] or a comment)"),
          refused(3, "\"=5\" is not a key = value line (nor a [section] or a comment)")}},
        {"a byte order mark and a comment after the section",
         "\xEF\xBB\xBF[Network] ; downloads\nDownloadTimeout=6\n",
         6,
         "",
         {}},
    };
    for (const Case& c : cases) {
        host.clearLog();
        ASSERT_TRUE(testhost::writeFile(file, c.content));
        // Both settings come from one call, so each expected problem is matched against the log of
        // a single read.
        const zkplatform::HttpSettings settings = downloadSettings();
        EXPECT_EQ(settings.timeoutSeconds, c.seconds) << c.name;
        EXPECT_EQ(settings.proxy, c.proxy) << c.name;
        EXPECT_EQ(host.logMessagesAt(5), c.log) << c.name;
        EXPECT_EQ(host.logMessages().size(), c.log.size()) << c.name;
    }
}

// stat() succeeds on a directory, so it is the regular file check that refuses it. Unlike an
// absent file, this is reported.
TEST_F(DownloadTimeout, ADirectoryOfThatNameIsIgnored) {
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    EXPECT_EQ(downloadTimeoutSeconds(), 30);
    // A problem with the file as a whole has no line number and its own wording, so refused() does
    // not fit here.
    EXPECT_EQ(host.logMessagesAt(5),
              Strings{"Download timeout file " + file + " ignored: not a readable file"});
}

// The same file names the extra trusted CAs (relative to its directory, or absolute) and the
// proxy; a bad timeout does not drop them.
TEST_F(DownloadTimeout, TheFileAlsoSetsTheCaFileAndTheProxy) {
    // There is no log column: the lines for bad timeouts are compared in the tests above, and this
    // one looks at the settings alone.
    struct Case {
        const char* name;
        std::string content;
        std::string caFile;
        std::string proxy;
        int seconds;
    };
    // The reader takes everything before the last slash of the file's path as the base for a
    // relative CAFile, which is this directory.
    const std::string directory = host.root + "/resources/updateservice";
    // A leading slash alone decides whether CAFile is kept as it is or joined to the directory.
    // The reader only builds the path, so none of these certificate files has to exist. The proxy
    // is expected unchanged, user part and port included.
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
    // Checked before the loop writes the file, so this is the default without any network.ini.
    EXPECT_EQ(unpackTimeLimitSeconds(), 300);
    const auto ignored = [this](int line, const std::string& value) {
        return refused(
            line, "UnpackTimeLimit must be whole seconds from 1 to 3600, not \"" + value + "\"",
            "the line is ignored and UnpackTimeLimit stays 300");
    };
    const struct {
        std::string content;
        int seconds;
        Strings log;
    } cases[] = {
        {"UnpackTimeLimit=7\n", 7, {}},
        {"[Network]\nDownloadTimeout=0\n UnpackTimeLimit = 3600\n",
         3600,
         {refused(2, "DownloadTimeout must be whole seconds from 1 to 3600, not \"0\"",
                  "the line is ignored and DownloadTimeout stays 30")}},
        {"DownloadTimeout=5\n", 300, {}},
        {"UnpackTimeLimit=0\n", 300, {ignored(1, "0")}},
        {"UnpackTimeLimit=1h\n", 300, {ignored(1, "1h")}},
    };
    for (const auto& c : cases) {
        // Without this, the refusals of earlier cases would be compared with this case's list.
        host.clearLog();
        ASSERT_TRUE(testhost::writeFile(file, c.content));
        EXPECT_EQ(unpackTimeLimitSeconds(), c.seconds) << c.content;
        EXPECT_EQ(host.logMessagesAt(5), c.log) << c.content;
    }
}

// The same file sets the lowest speed (100 bytes a second over 60 s without it; 0 bytes for
// none); a bad value leaves the default with one line, and the other key still applies.
TEST_F(DownloadTimeout, TheFileAlsoSetsTheLowestSpeed) {
    // The range starts at 0, unlike that of the keys in seconds, because 0 is a setting here and
    // not a mark of failure; the parser returns -1 for a bad value instead.
    const auto badLimit = [this](int line, const std::string& value) {
        return refused(line,
                       "LowSpeedLimit must be whole bytes per second from 0 to 1000000000, not \"" +
                           value + "\"",
                       "the line is ignored and LowSpeedLimit stays 100");
    };
    const auto badTime = [this](int line, const std::string& value) {
        return refused(line,
                       "LowSpeedTime must be whole seconds from 1 to 3600, not \"" + value + "\"",
                       "the line is ignored and LowSpeedTime stays 60");
    };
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
        {"LowSpeedLimit=1000000001\nLowSpeedTime=5\n", 100, 5, {badLimit(1, "1000000001")}},
        {"LowSpeedLimit=-1\n", 100, 60, {badLimit(1, "-1")}},
        {"LowSpeedLimit=1k\n", 100, 60, {badLimit(1, "1k")}},
        {"LowSpeedLimit=7\nLowSpeedTime=0\n", 7, 60, {badTime(2, "0")}},
        {"LowSpeedTime=3601\n", 100, 60, {badTime(1, "3601")}},
    };
    for (const auto& c : cases) {
        host.clearLog();
        ASSERT_TRUE(testhost::writeFile(file, c.content));
        // Reads the file once for both values, so a refused line is expected in the log once.
        const zkplatform::HttpSettings settings = downloadSettings();
        EXPECT_EQ(settings.lowSpeedBytesPerSecond, c.bytes) << c.content;
        EXPECT_EQ(settings.lowSpeedSeconds, c.seconds) << c.content;
        EXPECT_EQ(host.logMessagesAt(5), c.log) << c.content;
    }
}

}  // namespace
