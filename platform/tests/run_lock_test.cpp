// Who holds the run lock, asked without taking it (what zkhost's status reports).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/run_lock.h"
#include "testing/http/loopback.h"

namespace {

using zkplatform::RunLock;

// Another process holds the lock: it is found with that process's id, and asking leaves the
// lock as it was (a second taker is still refused). A lock nobody holds, or no lock file, is
// held by nobody; a lock file that is a symbolic link is not examined.
TEST(RunLock, TheHolderIsFoundWithoutTakingTheLock) {
    const std::string dir = httptest::makeTempDirectory("zk-lock-");
    const std::string path = dir + "/lock";
    RunLock::Holder holder = RunLock::holderOf(path);
    EXPECT_FALSE(holder.held);
    EXPECT_EQ(holder.error, "");

    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        RunLock lock;
        char c = lock.tryAcquire(path) == RunLock::kTaken ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    holder = RunLock::holderOf(path);
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(holder.pid, static_cast<long>(child));
    EXPECT_EQ(holder.error, "");
    {
        RunLock lock;
        EXPECT_EQ(lock.tryAcquire(path), RunLock::kBusy);
    }
    // The lock file names another process than the holder (a stale name): the holder counts.
    std::ofstream(path) << "1\n";
    holder = RunLock::holderOf(path);
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(holder.pid, static_cast<long>(child));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    holder = RunLock::holderOf(path);
    EXPECT_FALSE(holder.held);
    EXPECT_EQ(holder.error, "");
    // Asking took nothing: the lock is free for the next run.
    RunLock mine;
    EXPECT_EQ(mine.tryAcquire(path), RunLock::kTaken);

    const std::string link = dir + "/link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    holder = RunLock::holderOf(link);
    EXPECT_FALSE(holder.held);
    EXPECT_EQ(holder.error, "the lock file " + link + " is not a regular file");
    httptest::removeTree(dir);
}

}  // namespace
