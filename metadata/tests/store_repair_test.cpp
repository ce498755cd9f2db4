// The repair of a component store: what the markers of an earlier run name is removed, and a
// repair killed at any of its removals is finished by the next one.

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
#include "metadata/tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Every file and directory below `root`, relative, with a file's content ("/" for a directory).
Files tree(const std::string& root) {
    Files out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        out[relative] = it->is_directory() ? "/" : testhost::readFile(it->path().string());
    }
    return out;
}

class StoreRepair : public ::testing::Test {
protected:
    void SetUp() override {
        store = dir.file("components");
        // Installed: no marker.
        put("0/bin/app", "installed app");
        // Made whole by an earlier run that never committed.
        put("1/.zkupdate-incomplete", "*\n");
        for (const char* file : {"1/bin/app", "1/bin/lib/a.so", "1/bin/lib/b.so", "1/share/x.txt",
                                 "1/share/y.txt", "1/z.txt"})
            put(file, file);
        // Installed, with two files an earlier run added and a marker write it left unfinished.
        put("2/share/docs/manual.txt", "installed manual");
        put("2/share/new/added.txt", "added");
        put("2/other.txt", "added");
        put("2/.zkupdate-incomplete", "share/new/added.txt\nother.txt\n");
        put("2/..zkupdate-incomplete.tmpAb12Cd", "share/new/added.txt\n");
        // An unpacking's staging directory.
        put(".zkstage-Qw3rty/bin/app", "staged");
    }

    void put(const std::string& relative, const std::string& content) {
        ASSERT_TRUE(testhost::writeFile(store + "/" + relative, content)) << relative;
    }

    // Runs the repair in a child process with `variable` in its environment; true when the
    // child was killed by the crash seam.
    bool repairInChild(const std::string& variable, const std::string& value) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv(variable.c_str(), value.c_str(), 1);
            removeIncompleteStoreEntries(store);
            _exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    const Files want{{"0", "/"},
                     {"0/bin", "/"},
                     {"0/bin/app", "installed app"},
                     {"2", "/"},
                     {"2/share", "/"},
                     {"2/share/docs", "/"},
                     {"2/share/docs/manual.txt", "installed manual"}};
    testing_support::TempDir dir;
    std::string store;
};

TEST_F(StoreRepair, WhatTheMarkersNameIsRemovedAndNothingElse) {
    testing_support::LogCapture log;
    EXPECT_EQ(removeIncompleteStoreEntries(store), 4);
    EXPECT_EQ(tree(store), want);
    EXPECT_EQ(log.starting("Cannot remove "), std::vector<std::string>{});
    // The next repair finds nothing to do.
    EXPECT_EQ(removeIncompleteStoreEntries(store), 0);
}

// The repair is killed before each of its removals, renames and syncs (the crash seam); the
// next repair leaves the store as an uninterrupted one does. A marker removed before the files it
// names would leave them for ever, and the next runs would install beside them.
TEST_F(StoreRepair, ARepairKilledAtAnyStepIsFinishedByTheNextRepair) {
    const std::string trace = dir.file("trace");
    ASSERT_FALSE(repairInChild("ZK_CRASH_TRACE", trace));
    ASSERT_EQ(tree(store), want);
    int points = 0;
    int removals = 0;
    std::istringstream lines(testhost::readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        ++points;
        removals += line.find(" remove ") != std::string::npos;
    }
    ASSERT_GE(removals, 10) << testhost::readFile(trace);
    for (int point = 1; point <= points; ++point) {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        testhost::removeTree(store);
        SetUp();
        ASSERT_TRUE(repairInChild("ZK_CRASH_AT", std::to_string(point)));
        removeIncompleteStoreEntries(store);
        EXPECT_EQ(tree(store), want);
        if (HasFailure())
            break;
    }
}

}  // namespace
