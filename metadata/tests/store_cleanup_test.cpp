// The clean-up of the store after a completed run: of each component the current and the
// previous version stay, with everything the registry, "main", a marker or the caller names;
// older registry files and unused numbered directories go, and a clean-up killed at any of its
// removals and renames is finished by the next one without ever leaving a registry file that
// names a missing file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "metadata/installation.h"
#include "metadata/installation_guard.h"
#include "metadata/store_cleanup.h"
#include "metadata/tests/test_support.h"
#include "zko/component.h"
#include "zko/registry.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The installation's files, without the run lock of a repair.
Files tree(const std::string& root) {
    Files out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative == "work/.zkupdate.lock")
            continue;
        out[relative] = it->is_directory() ? "/" : testhost::readFile(it->path().string());
    }
    return out;
}

std::string componentXml(const std::string& type, const std::string& id, const std::string& version,
                         const std::string& directory, const std::vector<std::string>& locations) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Component Type=\"" + type +
                      "\" ID=\"" + id + "\" Version=\"" + version + "\" Status=\"Normal\">\n";
    for (const std::string& location : locations)
        xml += " <Artifact Revision=\"1\" Location=\"" + location + "\" Directory=\"" + directory +
               "\" Url=\"!default\" RootFlag=\"0\" Flags=\"0\"/>\n";
    return xml + "</Component>\n";
}

class StoreCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.file("inst");
        zko::Registry::instance(false)->rootDirectory = root;
        zko::Registry::instance(false)->alternateRootDirectory = root;
        paths = {root + "/work", root + "/registry", root, {root + "/components"}};
        put("work/.keep", "");
        // One data component that never changed, an application of three releases, a data
        // component of two.
        registry("utility.1.0.0.0", "Data", "utility", "1.0.0.0", "components/0", {"unrar"});
        registry("app.1.0.0.0", "Application", "app", "1.0.0.0", "components/1", {"bin/app"});
        registry("app.2.0.0.0", "Application", "app", "2.0.0.0", "components/2", {"bin/app"});
        registry("app.3.0.0.0", "Application", "app", "3.0.0.0", "components/4", {"bin/app"});
        registry("docs.1.0.0.0", "Data", "docs", "1.0.0.0", "components/3", {"manual.txt"});
        registry("docs.2.0.0.0", "Data", "docs", "2.0.0.0", "components/5", {"manual.txt"});
        put("components/0/unrar", "tool");
        put("components/1/bin/app", "app 1");
        put("components/1/share/extra.txt", "extra of 1");
        put("components/2/bin/app", "app 2");
        put("components/3/manual.txt", "docs 1");
        put("components/4/bin/app", "app 3");
        put("components/5/manual.txt", "docs 2");
        // Beside it, an application's unpacked file that its installation copied elsewhere,
        // and a name of the service's own.
        put("components/5/unpacked/bin/app", "app 3, unpacked");
        put("components/5/.zkupdate-incomplete.tmpAb12Cd", "");
        // A run under way adds to this one.
        put("components/6/.zkupdate-incomplete", "*\n");
        put("components/6/bin/app", "app 4, unpacking");
        // What the caller keeps, "main" names, nobody names.
        put("components/7/kept.txt", "downloaded for a later run");
        put("components/8/bin/app", "what main names");
        put("main", "components\\8\\bin\\app\n50331648\n");
        put("components/9/old.txt", "left by nobody");
        // Not a numbered directory: not the store's.
        put("components/notes/readme", "the user's");
    }

    void put(const std::string& relative, const std::string& content) {
        ASSERT_TRUE(testhost::writeFile(root + "/" + relative, content)) << relative;
    }
    void registry(const std::string& name, const std::string& type, const std::string& id,
                  const std::string& version, const std::string& directory,
                  const std::vector<std::string>& locations) {
        put("registry/" + name + ".component",
            componentXml(type, id, version, directory, locations));
    }

    StoreCleanupResult clean() { return cleanStore(paths, {root + "/components/7/kept.txt"}); }

    // Runs the clean-up in a child with `variable` set; true when the crash seam killed it.
    bool cleanInChild(const std::string& variable, const std::string& value) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv(variable.c_str(), value.c_str(), 1);
            clean();
            _exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // The repair at the start of the next process's first run.
    void repairAsTheNextProcess() {
        testing_support::FakeFileService files;
        files.base = root;
        files.working = root + "/work";
        files.componentRegistry = root + "/registry";
        files.store = files.alternateStore = root + "/components";
        testing_support::setFileService(&files);
        resetInstallationGuardForTesting();
        std::string why;
        EXPECT_TRUE(prepareInstallation(&why)) << why;
        resetInstallationGuardForTesting();
        testing_support::setFileService(nullptr);
    }

    // Every file that a registry file names exists.
    void expectRegistryWhole() {
        for (const auto& entry : fs::directory_iterator(root + "/registry")) {
            zko::ref_ptr<zko::Component> component =
                zko::Component::fromXMLFile(entry.path().string());
            ASSERT_TRUE(component) << entry.path();
            for (const auto& artifact : component->artifacts)
                EXPECT_TRUE(fs::exists(artifact->resolve())) << artifact->resolve();
        }
    }

    Files expected() {
        Files want = tree(root);
        for (const char* gone :
             {"registry/app.1.0.0.0.component", "components/1", "components/1/bin",
              "components/1/bin/app", "components/1/share", "components/1/share/extra.txt",
              "components/9", "components/9/old.txt", "components/5/unpacked",
              "components/5/unpacked/bin", "components/5/unpacked/bin/app"})
            EXPECT_EQ(want.erase(gone), 1u) << gone;
        return want;
    }

    testing_support::TempDir dir;
    std::string root;
    StoreCleanupPaths paths;
};

TEST_F(StoreCleanup, KeepsTwoVersionsAndWhatAnythingNamesAndRemovesTheRest) {
    const Files want = expected();
    testing_support::LogCapture log;
    const StoreCleanupResult result = clean();
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(tree(root), want);
    EXPECT_EQ(result.registryFiles, 1);
    EXPECT_EQ(result.storeDirectories, 2);
    EXPECT_EQ(result.files, 1);
    const uint64_t registryBytes =
        componentXml("Application", "app", "1.0.0.0", "components/1", {"bin/app"}).size();
    EXPECT_EQ(result.freedBytes,
              registryBytes + std::string("app 1extra of 1left by nobodyapp 3, unpacked").size());
    EXPECT_EQ(log.starting("Cannot clean up the store"), std::vector<std::string>{});
    expectRegistryWhole();
    // Nothing is left to do; the next clean-up removes nothing.
    EXPECT_FALSE(storeCleanupPending(paths.workingDirectory));
    const StoreCleanupResult again = clean();
    EXPECT_EQ(again.registryFiles + again.storeDirectories, 0);
    EXPECT_EQ(tree(root), want);
}

// What would make the clean-up remove what is in use: it removes nothing then.
TEST_F(StoreCleanup, RemovesNothingWhileWhatTheStoreHoldsIsNotKnown) {
    const Files before = tree(root);
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
        bool logged;
    };
    const Case cases[] = {
        {"an unfinished registry update", [&] { put("work/.zkupdate.journal", "x"); },
         [&] { fs::remove(root + "/work/.zkupdate.journal"); }, false},
        {"a registry file that cannot be read", [&] { put("registry/bad.component", "<Comp"); },
         [&] { fs::remove(root + "/registry/bad.component"); }, true},
        {"a registry that cannot be read",
         [&] { fs::rename(root + "/registry", root + "/registry.away"); },
         [&] { fs::rename(root + "/registry.away", root + "/registry"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        testing_support::LogCapture log;
        const StoreCleanupResult result = clean();
        EXPECT_FALSE(result.ran);
        EXPECT_EQ(result.freedBytes, 0u);
        EXPECT_EQ(log.starting("Cannot clean up the store: ").size(), c.logged ? 1u : 0u);
        c.undo();
        EXPECT_EQ(tree(root), before);
    }
}

// Killed before each of its removals, renames and syncs (the crash seam), the clean-up never
// leaves a registry file that names a missing file, and the repair of the next process (the
// removal of staging directories, then the clean-up its mark asks for) ends as one clean-up
// that was not killed.
TEST_F(StoreCleanup, ACleanUpKilledAtAnyStepIsFinishedByTheNextRepair) {
    const Files want = expected();
    const std::string trace = dir.file("trace");
    ASSERT_FALSE(cleanInChild("ZK_CRASH_TRACE", trace));
    ASSERT_EQ(tree(root), want);
    int points = 0;
    int removals = 0;
    int renames = 0;
    std::istringstream lines(testhost::readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        ++points;
        removals += line.find(" remove ") != std::string::npos;
        renames += line.find(" rename ") != std::string::npos;
    }
    ASSERT_GE(removals, 5) << testhost::readFile(trace);
    ASSERT_GE(renames, 2) << testhost::readFile(trace);
    // The repair of the next process also removes the directory of the run that was under way,
    // and its clean-up the one the killed process kept for a later run of its own.
    auto without = [](Files files, std::vector<std::string> directories) {
        for (auto it = files.begin(); it != files.end();) {
            bool gone = false;
            for (const std::string& directory : directories)
                gone = gone || it->first.rfind(directory, 0) == 0;
            it = gone ? files.erase(it) : std::next(it);
        }
        return files;
    };
    int finished = 0;
    for (int point = 1; point <= points; ++point) {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        testhost::removeTree(root);
        SetUp();
        const Files untouched = tree(root);
        ASSERT_TRUE(cleanInChild("ZK_CRASH_AT", std::to_string(point)));
        expectRegistryWhole();
        const bool begun = storeCleanupPending(paths.workingDirectory);
        repairAsTheNextProcess();
        EXPECT_FALSE(storeCleanupPending(paths.workingDirectory));
        // Killed before its mark was made, it had removed nothing; the next completed run's
        // clean-up does the work.
        if (begun) {
            EXPECT_EQ(tree(root), without(want, {"components/6", "components/7"}));
            ++finished;
        } else if (tree(root) != without(untouched, {"components/6"})) {
            // Killed after its last step.
            EXPECT_EQ(tree(root), without(want, {"components/6"}));
            ++finished;
        }
        if (HasFailure())
            break;
    }
    // Only the kills before the mark's rename left nothing to finish.
    EXPECT_GE(finished, points - 2);
}

}  // namespace
