// The installation's run lock: one holder at a time, no link followed, and who holds it, asked
// without taking it (what zkhost's status reports).

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/run_lock.h"
#include "testing/http/loopback.h"

namespace {

using httptest::readFile;
using httptest::writeFile;
using zkplatform::RunLock;
namespace fs = std::filesystem;

// A child process that takes the lock at `path` and holds it until it is killed; its pid once it
// holds the lock, -1 when it could not take it.
pid_t holdInAChild(const std::string& path) {
    int ready[2];
    int done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        RunLock lock;
        char c = lock.tryAcquire(path) == RunLock::kTaken ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c != 'y') {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

TEST(RunLock, ASecondHolderIsRefusedWithTheFirstOnesProcessId) {
    const std::string dir = httptest::makeTempDirectory("zk-lock-");
    const std::string path = dir + "/lock";
    const pid_t child = holdInAChild(path);
    ASSERT_GT(child, 0) << "the child did not take the lock";
    {
        RunLock lock;
        EXPECT_EQ(lock.tryAcquire(path), RunLock::kBusy);
        EXPECT_EQ(lock.holder(), static_cast<long>(child));
    }
    {
        // The file names an earlier holder (a process that took the lock without writing its
        // id leaves the last one's): the process that holds it now is named all the same.
        std::ofstream(path) << "1\n";
        RunLock lock;
        EXPECT_EQ(lock.tryAcquire(path), RunLock::kBusy);
        EXPECT_EQ(lock.holder(), static_cast<long>(child));
    }
    // The holder is killed: the system lets go of its lock.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    RunLock mine;
    EXPECT_EQ(mine.tryAcquire(path), RunLock::kTaken);
    // Another descriptor of this process sees its own process as the holder.
    RunLock again;
    EXPECT_EQ(again.tryAcquire(path), RunLock::kHeldHere);
    httptest::removeTree(dir);
}

// A link at the lock's path is never followed: the lock is not taken and its target (or a file
// where a dangling link points) is neither written nor made.
TEST(RunLock, ALinkAtTheLockPathIsNotFollowed) {
    const std::string dir = httptest::makeTempDirectory("zk-lock-");
    const std::string path = dir + "/lock";
    const std::string target = dir + "/target";
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
        fs::remove(path);
        fs::remove(target);
        if (!dangling)
            writeFile(target, "precious\n");
        fs::create_symlink(target, path);
        RunLock lock;
        EXPECT_EQ(lock.tryAcquire(path), RunLock::kError);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.error(), "cannot open the lock file " + path + ": " + ::strerror(ELOOP));
        if (dangling)
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        else
            EXPECT_EQ(readFile(target), "precious\n");
        EXPECT_TRUE(fs::is_symlink(path));
    }
    httptest::removeTree(dir);
}

// Another process holds the lock: it is found with that process's id, and asking leaves the
// lock as it was (a second taker is still refused). A lock nobody holds, or no lock file, is
// held by nobody; a lock file that is a symbolic link is not examined.
TEST(RunLock, TheHolderIsFoundWithoutTakingTheLock) {
    const std::string dir = httptest::makeTempDirectory("zk-lock-");
    const std::string path = dir + "/lock";
    RunLock::Holder holder = RunLock::holderOf(path);
    EXPECT_FALSE(holder.held);
    EXPECT_EQ(holder.error, "");

    const pid_t child = holdInAChild(path);
    ASSERT_GT(child, 0) << "the child did not take the lock";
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
