// The store of an installation over several releases, as zkhost meets it: after each completed
// update only the current and the previous version of each component stay. The releases are
// real centers (published by zkpublish from the example's sources with higher versions) served by
// nginx.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/zkhost/run_command.h"
#include "testing/zkhost/run_report_check.h"
#include "zko/component.h"
#include "zko/registry.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenters = std::string(ZK_SOURCE_DIR) + "/examples/center";
const std::string kSign =
    " --sign " + std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key";

using zkhosttest::Outcome;
using zkhosttest::runCommand;

// Release n (2, 3, 4, ...): the example's v2 center with zkapp 1.<n-1>.0.0 and docs 1.0.<n-1>.0,
// whose program and manual changed (revision n). Published with serial n.
void publishRelease(const std::string& www, int n) {
    const std::string source = www + "/source" + std::to_string(n);
    fs::copy(kCenters + "/v2", source, fs::copy_options::recursive);
    const std::string registry = source + "/registry";
    auto edit = [n](const std::string& path, const std::string& pattern,
                    const std::string& replacement) {
        const std::string text = testhost::readFile(path);
        const std::string changed = std::regex_replace(text, std::regex(pattern), replacement);
        if (n > 2) {  // release 2 is v2's
            ASSERT_NE(changed, text) << path << ": " << pattern;
        }
        ASSERT_TRUE(testhost::writeFile(path, changed));
    };
    const std::string minor = std::to_string(n - 1);
    edit(registry + "/zkapp.component", "Version=\"1\\.1\\.0\\.0\"",
         "Version=\"1." + minor + ".0.0\"");
    edit(registry + "/docs.component", "Version=\"1\\.0\\.1\\.0\"",
         "Version=\"1.0." + minor + ".0\"");
    edit(registry + "/artifacts.artifactlist", "Revision=\"2\" Location=\"bin/zkapp\"",
         "Revision=\"" + std::to_string(n) + "\" Location=\"bin/zkapp\"");
    edit(registry + "/artifacts.artifactlist", "Revision=\"2\" Location=\"share/docs/manual.txt\"",
         "Revision=\"" + std::to_string(n) + "\" Location=\"share/docs/manual.txt\"");
    ASSERT_TRUE(testhost::writeFile(source + "/files/bin/zkapp",
                                    "#!/bin/sh\necho zkapp release " + std::to_string(n) + "\n"));
    ASSERT_TRUE(testhost::writeFile(source + "/files/share/docs/manual.txt",
                                    "The manual of release " + std::to_string(n) + "\n"));
    const Outcome r =
        runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar" + kSign + " --serial " +
                   std::to_string(n) + " " + source + " " + www + "/r" + std::to_string(n));
    ASSERT_EQ(r.exitCode, 0) << r.out;
}

class ZkhostStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        for (int n = 2; n <= 4; ++n)
            publishRelease(www_->path(), n);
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

    // zkhost COMMAND with the installation's center at release n.
    Outcome zkhost(int n, const std::string& command) {
        const std::string ini = zkhosttest::withCenter(
            testhost::readFile(install_.file("zkhost.ini")), nginx_->url("/r" + std::to_string(n)),
            std::string(ZK_BINARY_DIR) + "/plugins");
        EXPECT_NE(ini, "");
        const std::string path = install_.file("run.ini");
        testhost::writeFile(path, ini);
        return runCommand(kBin + "/zkhost --config " + path + " --timeout 60 " + command);
    }

    // The versions the registry holds of `id`.
    std::set<std::string> registryVersions(const std::string& id) {
        std::set<std::string> versions;
        for (const auto& entry : fs::directory_iterator(install_.file("registry"))) {
            zko::ref_ptr<zko::Component> component =
                zko::Component::fromXMLFile(entry.path().string());
            if (component && component->id == id)
                versions.insert(component->version.toString());
        }
        return versions;
    }

    // The numbered directories of the store and the alternate store (the example's
    // AlternateStore, where data components are unpacked).
    std::vector<fs::path> storeDirectories() {
        std::vector<fs::path> directories;
        for (const char* store : {"components", "alternate/components"}) {
            for (const auto& entry : fs::directory_iterator(install_.file(store))) {
                if (entry.is_directory())
                    directories.push_back(entry.path());
            }
        }
        return directories;
    }
    // The numbered store directories holding a file at `location`.
    int storeCopiesOf(const std::string& location) {
        int copies = 0;
        for (const fs::path& directory : storeDirectories())
            copies += fs::exists(directory / location);
        return copies;
    }

    // Every file that a registry file names is there.
    void expectRegistryWhole() {
        zko::Registry::instance(false)->rootDirectory = install_.path();
        zko::Registry::instance(false)->alternateRootDirectory = install_.file("alternate");
        for (const auto& entry : fs::directory_iterator(install_.file("registry"))) {
            zko::ref_ptr<zko::Component> component =
                zko::Component::fromXMLFile(entry.path().string());
            ASSERT_TRUE(component) << entry.path();
            for (const auto& artifact : component->artifacts)
                EXPECT_TRUE(fs::exists(artifact->resolve())) << artifact->resolve();
        }
    }

    static testhost::TempDir* www_;
    static httptest::NginxServer* nginx_;
    testhost::TempDir install_;
};

testhost::TempDir* ZkhostStore::www_ = nullptr;
httptest::NginxServer* ZkhostStore::nginx_ = nullptr;

// Three releases after the installed one: the store and the registry keep two versions of each
// component, the update says what it freed and the status what the store holds.
TEST_F(ZkhostStore, ThreeReleasesLeaveExactlyTwoVersionsOfEachComponent) {
    for (int n = 2; n <= 4; ++n) {
        SCOPED_TRACE("release " + std::to_string(n));
        const Outcome update = zkhost(n, "update");
        ASSERT_EQ(update.exitCode, 0) << update.out;
        // The first update keeps the installed version as the previous one; each later one
        // removes the registry files of the version before the previous.
        if (n > 2) {
            EXPECT_NE(update.out.find(" and 2 registry files of older versions removed.\n"),
                      std::string::npos)
                << update.out;
        }
        expectRegistryWhole();
    }
    EXPECT_EQ(registryVersions("zkapp"), (std::set<std::string>{"1.2.0.0", "1.3.0.0"}));
    EXPECT_EQ(registryVersions("docs"), (std::set<std::string>{"1.0.2.0", "1.0.3.0"}));
    EXPECT_EQ(registryVersions("utility"), (std::set<std::string>{"1.0.0.0"}));
    EXPECT_EQ(storeCopiesOf("bin/zkapp"), 2);
    EXPECT_EQ(storeCopiesOf("share/docs/manual.txt"), 2);
    EXPECT_EQ(storeCopiesOf("unrar"), 1);
    EXPECT_EQ(testhost::readFile(install_.file("main")).substr(0, 2), "co");

    zkreport::RunReport report;
    ASSERT_EQ(zkhosttest::readRunReport(install_.file("work"), &report), "");
    EXPECT_TRUE(report.store.cleaned);
    EXPECT_GT(report.store.freedBytes, 0u);
    EXPECT_GE(report.store.removedDirectories, 1);
    EXPECT_EQ(report.store.removedRegistryFiles, 2);

    const size_t directories = storeDirectories().size();
    const Outcome status = zkhost(4, "status");
    EXPECT_NE(status.out.find("\nstore: "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(" in " + std::to_string(directories) + " directories\n"),
              std::string::npos)
        << status.out;
    const Outcome check = zkhost(4, "check");
    EXPECT_EQ(check.exitCode, 0) << check.out;
}

}  // namespace
