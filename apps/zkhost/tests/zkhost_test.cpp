// Runs the real zkhost executable on configuration files and checks what it prints.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "apps/zkhost/tests/run_command.h"
#include "testing/testhost/test_host.h"
#include "zko/files.h"

namespace {

const std::string kZkhost = std::string(ZK_BINARY_DIR) + "/bin/zkhost";
const std::string kPlugins = std::string(ZK_BINARY_DIR) + "/plugins";
const std::string kExample = std::string(ZK_BINARY_DIR) + "/examples/install/zkhost.ini";

using zkhosttest::Outcome;

Outcome run(const std::string& arguments) {
    return zkhosttest::runCommand(kZkhost + " " + arguments);
}

std::string minimalConfig(const std::string& root, const std::string& plugins) {
    return "[Installation]\nRoot=" + root +
           "\nWorkingDirectory=work\nComponentRegistry=registry\n" + "PluginDirectory=" + plugins +
           "\n";
}

TEST(Zkhost, StatusOnTheExampleInstallation) {
    Outcome r = run("--config " + kExample + " status");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "UpdateService\ncheck completed: no\nupdating: no\n");
}

TEST(Zkhost, HelpExplainsEveryCommand) {
    Outcome r = run("--help");
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word : {"status", "check", "--config", "--timeout", "Exit codes"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(Zkhost, BadCommandLinesAndConfigurationsAreNamed) {
    testhost::TempDir dir;
    std::string noKey = dir.file("nokey.ini");
    testhost::writeFile(noKey, "[Installation]\nRoot=.\nWorkingDirectory=work\n");
    std::string badFlag = dir.file("badflag.ini");
    testhost::writeFile(badFlag,
                        minimalConfig(".", kPlugins) + "[Switches]\nUseAlternateStore=maybe\n");
    std::string badUrl = dir.file("badurl.ini");
    testhost::writeFile(
        badUrl, minimalConfig(".", kPlugins) +
                    "[UpdateCenter1]\nSimpleVersionUrl=ftp://x/y\nRegistryUrl=http://x/r\n");
    std::string oldTimeout = dir.file("oldtimeout.ini");
    testhost::writeFile(oldTimeout,
                        minimalConfig(".", kPlugins) + "[Network]\nDownloadTimeout=10\n");

    struct Case {
        std::string arguments;
        int exitCode;
        std::string expected;  // a part of the output
    } cases[] = {
        {"status", 64, "--config FILE is required"},
        {"--config " + kExample, 64, "no command given"},
        {"--config " + kExample + " frobnicate", 64, "unknown command frobnicate"},
        {"--config " + dir.file("missing.ini") + " status", 65,
         dir.file("missing.ini") + ": configuration file not found"},
        {"--config " + noKey + " status", 65,
         noKey + ": key Installation/ComponentRegistry is missing"},
        {"--config " + badFlag + " status", 65,
         badFlag + ": key Switches/UseAlternateStore must be true or false"},
        {"--config " + badUrl + " status", 65,
         badUrl + ": key UpdateCenter1/SimpleVersionUrl must be an http:// URL"},
        {"--config " + oldTimeout + " status", 65,
         oldTimeout + ": key Network/DownloadTimeout is no longer read; set DownloadTimeout in the "
                      "update service's resource file network.ini"},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.arguments << "\n" << r.out;
    }
}

TEST(Zkhost, ABrokenPluginIsReportedByNameAndTheHostGoesOn) {
    testhost::TempDir dir;
    std::string plugins = dir.file("plugins");
    testhost::writeFile(plugins + "/libbroken.so", "not a shared object");
    ASSERT_EQ(symlink((kPlugins + "/libupdateservice.so").c_str(),
                      (plugins + "/libupdateservice.so").c_str()),
              0);
    std::string config = dir.file("host.ini");
    testhost::writeFile(config, minimalConfig(dir.path(), plugins));
    Outcome r = run("--config " + config + " status");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("plug-in libbroken.so was not loaded"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UpdateService\ncheck completed: no\nupdating: no\n"), std::string::npos)
        << r.out;
}

TEST(Zkhost, WithoutTheServicePluginItSaysSo) {
    testhost::TempDir dir;
    std::string config = dir.file("host.ini");
    zko::makeDirectory(dir.file("empty"));
    testhost::writeFile(config, minimalConfig(dir.path(), dir.file("empty")));
    Outcome r = run("--config " + config + " status");
    EXPECT_EQ(r.exitCode, 69) << r.out;
    EXPECT_NE(r.out.find("registered the service \"updateservice\""), std::string::npos) << r.out;
}

}  // namespace
