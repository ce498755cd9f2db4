// The store of an installation over several releases, as zkhost meets it: after each completed
// update only the current and the previous version of each component stay. The releases are
// real centers (published by zkpublish from the example's sources with higher versions) served by
// nginx.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rar_writer.h"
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
void publishRelease(const std::string& www, int n, const std::string& name = "r",
                    const std::string& program = std::string(),
                    const std::string& previous = std::string()) {
    const std::string source = www + "/source-" + name + std::to_string(n);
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
    ASSERT_TRUE(testhost::writeFile(
        source + "/files/bin/zkapp",
        program.empty() ? "#!/bin/sh\necho zkapp release " + std::to_string(n) + "\n" : program));
    ASSERT_TRUE(testhost::writeFile(source + "/files/share/docs/manual.txt",
                                    "The manual of release " + std::to_string(n) + "\n"));
    const Outcome r =
        runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar" + kSign + " --serial " +
                   std::to_string(n) + (previous.empty() ? "" : " --previous " + previous) + " " +
                   source + " " + www + "/" + name + std::to_string(n));
    ASSERT_EQ(r.exitCode, 0) << r.out;
}

// A program of 256 KiB, and the next release's: 1 % of it changed in one place.
std::string bigProgram(int n) {
    std::string program(256 * 1024, '\0');
    uint32_t x = 12345;
    for (char& c : program) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    for (size_t i = 100000; n > 2 && i < 100000 + program.size() / 100; ++i)
        program[i] = static_cast<char>(program[i] ^ (0x5a + n));
    return program;
}

class ZkhostStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        for (int n = 2; n <= 4; ++n)
            publishRelease(www_->path(), n);
        // Releases 2 and 3 of the big program; 3 with the patch from 2.
        publishRelease(www_->path(), 2, "d", bigProgram(2));
        publishRelease(www_->path(), 3, "d", bigProgram(3), www_->file("d2"));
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

    // zkhost COMMAND with the installation's center at release n (with `environment` set).
    Outcome zkhost(int n, const std::string& command, const std::string& environment = "",
                   const std::string& name = "r") {
        const std::string ini = zkhosttest::withCenter(
            testhost::readFile(install_.file("zkhost.ini")),
            nginx_->url("/" + name + std::to_string(n)), std::string(ZK_BINARY_DIR) + "/plugins");
        EXPECT_NE(ini, "");
        const std::string path = install_.file("run.ini");
        testhost::writeFile(path, ini);
        return runCommand((environment.empty() ? "" : "env " + environment + " ") + kBin +
                          "/zkhost --config " + path + " --timeout 60 " + command);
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

    // The installation after updates to releases 2 and 3: zkapp 1.2.0.0, with 1.1.0.0 kept.
    void updateToRelease3() {
        for (int n = 2; n <= 3; ++n) {
            const Outcome update = zkhost(n, "update");
            ASSERT_EQ(update.exitCode, 0) << update.out;
        }
        ASSERT_EQ(registryVersions("zkapp"), (std::set<std::string>{"1.1.0.0", "1.2.0.0"}));
    }

    // The file "main" names, as a full path.
    std::string mainTarget() {
        std::string line = testhost::readFile(install_.file("main"));
        line = line.substr(0, line.find('\n'));
        std::replace(line.begin(), line.end(), '\\', '/');
        return install_.file(line);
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

// A rollback returns zkapp to the version kept before it, with its "main"; the check holds the
// rolled-back version back (as does the update), status and the reports say so, --force takes
// it anyway, and a newer publication is offered and installed as always.
TEST_F(ZkhostStore, ARollbackIsHeldUntilANewerVersionIsPublished) {
    ASSERT_NO_FATAL_FAILURE(updateToRelease3());
    const std::string release3Program = testhost::readFile(mainTarget());
    Outcome r = zkhost(3, "rollback zkapp");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Rolled back:\n  zkapp: 1.2.0.0 -> 1.1.0.0\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(registryVersions("zkapp"), (std::set<std::string>{"1.1.0.0"}));
    EXPECT_EQ(testhost::readFile(mainTarget()), "#!/bin/sh\necho zkapp release 2\n");
    EXPECT_EQ(testhost::readFile(install_.file("main"))
                  .substr(testhost::readFile(install_.file("main")).find('\n')),
              "\n16842752\n");  // 1.1.0.0
    expectRegistryWhole();
    zkreport::RunReport report;
    ASSERT_EQ(zkhosttest::readRunReport(install_.file("work"), &report), "");
    EXPECT_EQ(report.kind, zkreport::RunKind::Rollback);
    ASSERT_EQ(report.components.size(), 1u);
    EXPECT_EQ(report.components[0].outcome, "rolled-back");
    EXPECT_EQ(report.components[0].before, "1.2.0.0");
    EXPECT_EQ(report.components[0].after, "1.1.0.0");

    r = zkhost(3, "status");
    EXPECT_NE(r.out.find("\nrolled back: zkapp 1.1.0.0, 1.2.0.0 held back\n"), std::string::npos)
        << r.out;
    r = zkhost(3, "check");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("zkapp: 1.2.0.0 is held back (rolled back to 1.1.0.0"), std::string::npos)
        << r.out;
    ASSERT_EQ(zkhosttest::readRunReport(install_.file("work"), &report), "");
    const zkreport::ComponentRecord* zkapp = zkhosttest::componentOf(report, "zkapp");
    ASSERT_NE(zkapp, nullptr);
    EXPECT_EQ(zkapp->outcome, "held-back");
    r = zkhost(3, "update zkapp");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("zkapp is held back from this installation: it was rolled back; update "
                         "--force zkapp takes it.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(registryVersions("zkapp"), (std::set<std::string>{"1.1.0.0"}));
    // When the check reads the registry (docs is newer: rolled back, its record gone), the
    // update asks for every component it offers: the job leaves zkapp where it is.
    r = zkhost(3, "rollback docs");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    testhost::writeFile(install_.file("work/held-back"), "zkapp\t1.2.0.0\n");
    r = zkhost(3, "update");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("  docs: 1.0.1.0 -> 1.0.2.0\n"), std::string::npos) << r.out;
    EXPECT_EQ(registryVersions("zkapp"), (std::set<std::string>{"1.1.0.0"}));

    // --force takes the held-back version; rolled back again, a newer one comes as always.
    r = zkhost(3, "update --force zkapp");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("  zkapp: 1.1.0.0 -> 1.2.0.0\n"), std::string::npos) << r.out;
    EXPECT_EQ(testhost::readFile(mainTarget()), release3Program);
    r = zkhost(3, "rollback zkapp");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = zkhost(4, "update");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("  zkapp: 1.1.0.0 -> 1.3.0.0\n"), std::string::npos) << r.out;
    r = zkhost(4, "status");
    EXPECT_EQ(r.out.find("rolled back:"), std::string::npos) << r.out;
    expectRegistryWhole();
}

// A rollback that cannot return to the previous version whole changes nothing and says why.
TEST_F(ZkhostStore, ARollbackToFilesThatChangedOrAreGoneIsRefused) {
    ASSERT_NO_FATAL_FAILURE(updateToRelease3());
    const std::string registryBefore = testhost::readFile(install_.file("main"));
    // The previous version's program (store directory of zkapp 1.1.0.0).
    std::string previousProgram;
    zko::Registry::instance(false)->rootDirectory = install_.path();
    for (const auto& entry : fs::directory_iterator(install_.file("registry"))) {
        zko::ref_ptr<zko::Component> component = zko::Component::fromXMLFile(entry.path().string());
        if (component && component->id == "zkapp" && component->version.toString() == "1.1.0.0")
            previousProgram = component->resolve("bin/zkapp");
    }
    ASSERT_TRUE(fs::exists(previousProgram));
    struct Case {
        const char* what;
        std::string id;
        std::function<void()> make;
        std::string cause;
    };
    const Case cases[] = {
        {"a file changed since it was installed", "zkapp",
         [&] { testhost::writeFile(previousProgram, "changed by hand"); },
         "was changed since it was installed"},
        {"a file gone", "zkapp", [&] { fs::remove(previousProgram); }, "is not in the store"},
        {"no earlier version", "utility", [] {}, "utility 1.0.0.0 has no earlier version"},
        {"not installed", "nothing", [] {}, "nothing is not installed"},
    };
    // Without an id, or with --force: a mistake of the command line.
    for (const char* command : {"rollback", "rollback --force zkapp"}) {
        const Outcome r = zkhost(3, command);
        EXPECT_EQ(r.exitCode, 64) << command << "\n" << r.out;
    }
    const std::string kept = testhost::readFile(previousProgram);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const Outcome r = zkhost(3, "rollback " + c.id);
        EXPECT_EQ(r.exitCode, 10) << r.out;
        EXPECT_NE(r.out.find(c.cause), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Nothing was rolled back."), std::string::npos) << r.out;
        EXPECT_EQ(registryVersions("zkapp"), (std::set<std::string>{"1.1.0.0", "1.2.0.0"}));
        EXPECT_EQ(testhost::readFile(install_.file("main")), registryBefore);
        EXPECT_FALSE(fs::exists(install_.file("work/held-back")));
        testhost::writeFile(previousProgram, kept);
    }
}

// The rollback killed before each of its renames, removals and syncs (the crash seam): the next
// start (a check) finishes or discards it whole; the registry, "main" and the held-back record
// agree, and every file the registry names is there.
TEST_F(ZkhostStore, ARollbackKilledAtAnyStepIsFinishedByTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(updateToRelease3());
    testhost::TempDir saved;
    fs::copy(install_.path(), saved.path(), fs::copy_options::recursive);
    const std::string trace = saved.file("trace");
    Outcome r = zkhost(3, "rollback zkapp");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto restore = [&] {
        fs::remove_all(install_.path());
        fs::create_directories(install_.path());
        for (const auto& entry : fs::directory_iterator(saved.path())) {
            if (entry.path().filename() != "trace")
                fs::copy(entry.path(), install_.file(entry.path().filename().string()),
                         fs::copy_options::recursive);
        }
    };
    restore();
    r = zkhost(3, "rollback zkapp", "ZK_CRASH_TRACE=" + trace);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    int points = 0;
    int renames = 0;
    int removals = 0;
    std::istringstream lines(testhost::readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        ++points;
        renames += line.find(" rename ") != std::string::npos;
        removals += line.find(" remove ") != std::string::npos;
    }
    ASSERT_GE(renames, 3) << testhost::readFile(trace);
    ASSERT_GE(removals, 2) << testhost::readFile(trace);
    int rolledBack = 0;
    for (int point = 1; point <= points; ++point) {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        restore();
        r = zkhost(3, "rollback zkapp", "ZK_CRASH_AT=" + std::to_string(point));
        EXPECT_NE(r.exitCode, 0) << r.out;
        r = zkhost(3, "check");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_FALSE(fs::exists(install_.file("work/.zkupdate.journal")));
        const std::set<std::string> versions = registryVersions("zkapp");
        const bool back = versions == std::set<std::string>{"1.1.0.0"};
        rolledBack += back;
        if (!back) {
            EXPECT_EQ(versions, (std::set<std::string>{"1.1.0.0", "1.2.0.0"}));
        }
        EXPECT_EQ(fs::exists(install_.file("work/held-back")), back);
        EXPECT_EQ(testhost::readFile(mainTarget()),
                  back ? "#!/bin/sh\necho zkapp release 2\n" : "#!/bin/sh\necho zkapp release 3\n");
        expectRegistryWhole();
        if (HasFailure())
            break;
    }
    EXPECT_GT(rolledBack, 0);
}

// The installation has release 2 of the big program; release 3 offers the patch from it.
class ZkhostDelta : public ZkhostStore {
protected:
    void SetUp() override {
        ZkhostStore::SetUp();
        const Outcome r = zkhost(2, "update", "", "d");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        installedProgram_ = mainTarget();
        ASSERT_EQ(testhost::readFile(installedProgram_), bigProgram(2));
    }

    // Updates to release 3 (of the center `name`); the program is release 3's, whatever way it
    // came.
    void updateToRelease3(const std::string& name = "d") {
        const std::string patch = "/" + name + "3/bin/zkapp.rar.from-2.zst";
        const std::string whole = "/" + name + "3/bin/zkapp.rar";
        patchRequests_ = nginx_->requestsFor(patch);
        wholeRequests_ = nginx_->requestsFor(whole);
        const Outcome r = zkhost(3, "update", "", name);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("  zkapp: 1.1.0.0 -> 1.2.0.0\n"), std::string::npos) << r.out;
        EXPECT_TRUE(testhost::readFile(mainTarget()) == bigProgram(3));
        expectRegistryWhole();
        patchRequests_ = nginx_->requestsFor(patch) - patchRequests_;
        wholeRequests_ = nginx_->requestsFor(whole) - wholeRequests_;
    }

    std::string log() { return testhost::readFile(install_.file("work/zkhost.log")); }

    std::string installedProgram_;
    int patchRequests_ = 0;
    int wholeRequests_ = 0;
};

// zkpublish --previous published a patch of the changed program beside its archive, listed in
// the signed registry; the update takes the patch and ends as a whole download does.
TEST_F(ZkhostDelta, APatchIsUsedWhenTheInstalledFileIsItsBase) {
    const std::string patch = www_->file("d3/bin/zkapp.rar.from-2.zst");
    ASSERT_TRUE(fs::exists(patch));
    EXPECT_LT(fs::file_size(patch) * 10, fs::file_size(www_->file("d3/bin/zkapp.rar")));
    // An artifact of the same revision gets none.
    EXPECT_FALSE(fs::exists(www_->file("d3/share/zkapp/readme.txt.rar.from-1.zst")));
    EXPECT_NE(testhost::readFile(www_->file("d3/zkpublish.manifest")).find("bin/zkapp"),
              std::string::npos);
    updateToRelease3();
    EXPECT_EQ(patchRequests_, 1);
    EXPECT_EQ(wholeRequests_, 0);
    EXPECT_EQ(log().find("Patch of bin/zkapp not used"), std::string::npos) << log();
}

// The installed program was changed on the machine: it is not the patch's base, so the patch is
// not applied and the whole archive is fetched in the same attempt.
TEST_F(ZkhostDelta, AnInstalledFileChangedLocallyGetsTheWholeArchive) {
    std::string changed = bigProgram(2);
    changed[7] = static_cast<char>(changed[7] ^ 1);
    ASSERT_TRUE(testhost::writeFile(installedProgram_, changed));
    updateToRelease3();
    EXPECT_EQ(patchRequests_, 1);
    EXPECT_EQ(wholeRequests_, 1);
    EXPECT_NE(log().find("Patch of bin/zkapp not used: the installed file " + installedProgram_ +
                         " is not the patch's base"),
              std::string::npos)
        << log();
}

// A patch whose result does not hash to the new file's announced SHA-256 (a registry that
// announces another one; unsigned here, so that it can be changed): the whole archive is fetched
// in the same attempt, with one line that says why.
TEST_F(ZkhostDelta, APatchWhoseResultDoesNotHashGetsTheWholeArchive) {
    fs::copy(www_->file("d3"), www_->file("x3"), fs::copy_options::recursive);
    fs::remove(www_->file("x3/simpleversion.rar.minisig"));
    fs::remove(install_.file("resources/updateservice/trusted.pub"));
    const std::string unpacked = www_->file("x3.registry");
    Outcome r = runCommand(kBin + "/unrar x " + www_->file("x3/registry.rar") + " " + unpacked);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string listPath = unpacked + "/registry/artifacts.artifactlist";
    std::string list = testhost::readFile(listPath);
    const size_t at = list.find("FileSHA256=\"");
    ASSERT_NE(at, std::string::npos) << list;
    list.replace(at + 12, 64, std::string(64, '0'));
    ASSERT_TRUE(testhost::writeFile(listPath, list));
    zkrar::RarWriter writer;
    bool ok = writer.create(www_->file("x3/registry.rar")) && writer.addDirectory("registry");
    for (const auto& entry : fs::directory_iterator(unpacked + "/registry"))
        ok = ok && writer.addData("registry/" + entry.path().filename().string(),
                                  testhost::readFile(entry.path().string()));
    ASSERT_TRUE(writer.close() && ok) << writer.error();
    updateToRelease3("x");
    EXPECT_EQ(patchRequests_, 1);
    EXPECT_EQ(wholeRequests_, 1);
    EXPECT_NE(log().find("Patch of bin/zkapp not used: its result's SHA-256 is "),
              std::string::npos)
        << log();
    EXPECT_NE(log().find(std::string(64, '0') + "; downloading the whole archive"),
              std::string::npos);
}

}  // namespace
