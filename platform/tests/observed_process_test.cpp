// Observed child processes and their execute windows: the end of a child reaches its owner; an
// object that is orphaned (or deleted) while its child runs goes at once, the child is terminated
// and the toolkit reaps it without reporting to anything of the object's. Run under
// AddressSanitizer, the orphaning tests show that no report reaches freed memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <cerrno>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/observed_process.h"
#include "platform/win32.h"
#include "testing/http/loopback.h"
#include "testing/testhost/test_host.h"
#include "testing/testhost/toolkit.h"

namespace {

const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

using testhost::processGone;
using testhost::runLoopUntil;

struct Owner {
    int reports = 0;
    int status = -1000;
};

// What the test sees of a process object, kept outside it so that it survives the object.
struct Trace {
    bool deleted = false;
    int terminations = 0;
    int status = -1000;
    std::string errorOutput;  // as the object had it when it reported the end
    int startError = -1;
};

class TestProcess : public zkplatform::ObservedProcess {
public:
    TestProcess(Owner* owner, Trace* trace) : owner_(owner), trace_(trace) {}
    ~TestProcess() override { trace_->deleted = true; }

    void OnTerminate(int pid, int status) override {
        ++trace_->terminations;
        trace_->status = status;
        trace_->errorOutput = errorOutput();
        trace_->startError = startError();
        if (owner_) {
            ++owner_->reports;
            owner_->status = status;
        }
        ObservedProcess::OnTerminate(pid, status);
    }

protected:
    void forgetOwner() override { owner_ = nullptr; }

private:
    Owner* owner_;
    Trace* trace_;
};

std::vector<zkplatform::HWND> executeWindows() {
    std::vector<zkplatform::HWND> windows;
    zkplatform::EnumWindows(
        [](zkplatform::HWND window, zkplatform::LPARAM parameter) -> zkplatform::BOOL {
            reinterpret_cast<std::vector<zkplatform::HWND>*>(parameter)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<zkplatform::LPARAM>(&windows));
    return windows;
}

// The module's reset of the toolkit's hidden child-process windows, as it is written there.
zkplatform::BOOL CALLBACK resetWindow(zkplatform::HWND window, zkplatform::LPARAM) {
    wchar_t name[260] = {0};
    zkplatform::GetClassNameW(window, name, 259);
    if (std::wcscmp(name, L"_wxExecute_Internal_Class") == 0)
        zkplatform::SetWindowLongW(window, GWL_WNDPROC,
                                   reinterpret_cast<zkplatform::LONG>(zkplatform::DefWindowProcW));
    return TRUE;
}

TEST(ObservedProcess, ReportsTheChildsExitCodeAndDeletesItself) {
    struct Case {
        const char* command;
        int status;
    };
    for (const Case& c :
         {Case{"true", 0}, Case{"false", 1}, Case{"sh -c 'sleep 0.2; exit 3'", 3}}) {
        Owner owner;
        Trace trace;
        auto* process = new TestProcess(&owner, &trace);
        EXPECT_GT(zkplatform::executeAsync(c.command, process), 0) << c.command;
        ASSERT_TRUE(runLoopUntil([&] { return trace.deleted; })) << c.command;
        EXPECT_EQ(owner.reports, 1) << c.command;
        EXPECT_EQ(owner.status, c.status) << c.command;
    }
    EXPECT_TRUE(executeWindows().empty());
}

// A captured standard error is read while the child runs (one that writes far more than a pipe
// holds does not block) and its start is kept whole up to the cap; a program that cannot be run
// says why through startError().
TEST(ObservedProcess, TakesTheChildsStandardErrorAndTheCauseOfAFailedStart) {
    struct Case {
        std::string command;
        bool capture;
        int status;
        std::string errorOutput;
    };
    const std::string many = "head -c 200000 /dev/zero | tr \"\\\\0\" x >&2";
    const Case cases[] = {
        {"sh -c 'echo first >&2; echo second >&2; echo out; exit 5'", true, 5, "first\nsecond\n"},
        {"sh -c '" + many + "; exit 3'", true, 3,
         std::string(zkplatform::ObservedProcess::kMaxErrorOutputBytes, 'x')},
        {"sh -c 'echo not taken >&2; exit 4'", false, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Owner owner;
        Trace trace;
        auto* process = new TestProcess(&owner, &trace);
        if (c.capture)
            process->captureErrorOutput();
        // The one that is not captured writes where this test's standard error goes.
        EXPECT_GT(zkplatform::executeAsync(c.command, process), 0);
        ASSERT_TRUE(runLoopUntil([&] { return trace.deleted; }));
        EXPECT_EQ(trace.status, c.status);
        EXPECT_EQ(trace.errorOutput, c.errorOutput);
        EXPECT_EQ(trace.startError, 0);
    }

    const std::string dir = httptest::makeTempDirectory("zk-start-error-");
    const std::string tool = dir + "/tool";
    std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(tool.c_str(), 0644), 0);
    Owner owner;
    Trace trace;
    auto* process = new TestProcess(&owner, &trace);
    process->captureErrorOutput();
    EXPECT_GT(zkplatform::executeAsync(wxString::FromUTF8(tool), process), 0);
    ASSERT_TRUE(runLoopUntil([&] { return trace.deleted; }));
    EXPECT_EQ(trace.status, -1) << "as the toolkit reports a program it cannot run";
    EXPECT_EQ(trace.startError, EACCES);
    std::filesystem::remove_all(dir);
}

TEST(ObservedProcess, HasAnExecuteWindowWhileItsChildRuns) {
    Owner owner;
    Trace first, second;
    auto* a = new TestProcess(&owner, &first);
    auto* b = new TestProcess(&owner, &second);
    const long pidA = zkplatform::executeAsync("sleep 30", a);
    const long pidB = zkplatform::executeAsync("sleep 30", b);
    ASSERT_GT(pidA, 0);
    ASSERT_GT(pidB, 0);
    EXPECT_EQ(a->GetPid(), pidA);

    const std::vector<zkplatform::HWND> windows = executeWindows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0], a->executeWindow());
    EXPECT_EQ(windows[1], b->executeWindow());
    wchar_t name[260] = {0};
    EXPECT_EQ(zkplatform::GetClassNameW(windows[0], name, 259), 25);
    EXPECT_STREQ(name, zkplatform::kExecuteWindowClass);
    wchar_t small[5];
    EXPECT_EQ(zkplatform::GetClassNameW(windows[1], small, 5), 4);
    EXPECT_STREQ(small, L"_wxE");
    EXPECT_EQ(zkplatform::GetClassNameW(nullptr, name, 259), 0);

    // The enumeration stops when the callback says so.
    int calls = 0;
    EXPECT_FALSE(zkplatform::EnumWindows(
        [](zkplatform::HWND, zkplatform::LPARAM parameter) -> zkplatform::BOOL {
            ++*reinterpret_cast<int*>(parameter);
            return FALSE;
        },
        reinterpret_cast<zkplatform::LPARAM>(&calls)));
    EXPECT_EQ(calls, 1);

    // Other window data and unknown windows are left alone.
    EXPECT_EQ(zkplatform::SetWindowLongW(windows[0], -21, 7), 0);
    EXPECT_EQ(zkplatform::SetWindowLongW(nullptr, GWL_WNDPROC, 7), 0);
    EXPECT_FALSE(first.deleted);

    a->orphan();
    b->orphan();
    EXPECT_TRUE(first.deleted);
    EXPECT_TRUE(second.deleted);
    EXPECT_TRUE(executeWindows().empty());
    ASSERT_TRUE(runLoopUntil([&] { return processGone(pidA) && processGone(pidB); }));
    EXPECT_EQ(owner.reports, 0);
    EXPECT_EQ(first.terminations + second.terminations, 0);
}

TEST(ObservedProcess, ResettingItsWindowOrphansItAndNoReportReachesTheGoneOwner) {
    auto* owner = new Owner;
    Trace trace;
    auto* process = new TestProcess(owner, &trace);
    const auto started = std::chrono::steady_clock::now();
    const long pid = zkplatform::executeAsync("sleep 30", process);
    ASSERT_GT(pid, 0);

    EXPECT_TRUE(zkplatform::EnumWindows(resetWindow, 0));
    EXPECT_TRUE(trace.deleted);
    delete owner;  // the owner goes while the child still runs

    // The child was sent the terminate signal; the toolkit reaps it and tells nobody.
    ASSERT_TRUE(runLoopUntil([&] { return processGone(pid); }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(trace.terminations, 0);
    EXPECT_TRUE(executeWindows().empty());
}

// Deleted outright while its child runs, the object lets go of the child the same way.
TEST(ObservedProcess, DeletingItWhileItsChildRunsLeavesTheChildToTheToolkit) {
    Owner owner;
    Trace trace;
    auto* process = new TestProcess(&owner, &trace);
    const long pid = zkplatform::executeAsync("sleep 30", process);
    ASSERT_GT(pid, 0);
    delete process;
    EXPECT_TRUE(executeWindows().empty());
    ASSERT_TRUE(runLoopUntil([&] { return processGone(pid); }));
    runLoopUntil([] { return false; }, 200);
    EXPECT_EQ(trace.terminations, 0);
    EXPECT_EQ(owner.reports, 0);
}

// The state letter of a process from /proc ('Z' for a zombie), or 0 once it is gone.
char processState(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// A child that ignores the terminate signal is killed after the grace period, and the toolkit
// reaps it: neither alive nor a zombie afterwards.
TEST(ObservedProcess, AChildThatIgnoresTheTerminateSignalIsKilledAndReaped) {
    char directory[] = "/tmp/zk-observed-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string ready = std::string(directory) + "/ready";
    for (bool deleteIt : {false, true}) {
        SCOPED_TRACE(deleteIt ? "deleted" : "orphaned");
        ::unlink(ready.c_str());
        Owner owner;
        Trace trace;
        auto* process = new TestProcess(&owner, &trace);
        const long pid = zkplatform::executeAsync(
            wxString::FromUTF8("sh -c \"trap '' TERM; touch " + ready + "; exec sleep 30\""),
            process);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(runLoopUntil([&] { return ::access(ready.c_str(), F_OK) == 0; }, 5000));
        const auto started = std::chrono::steady_clock::now();
        if (deleteIt)
            delete process;
        else
            process->orphan();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, std::chrono::milliseconds(zkplatform::kTerminateGraceMs));
        EXPECT_LT(took, std::chrono::milliseconds(zkplatform::kTerminateGraceMs + 2500));
        // Ended at once; reaped by the toolkit from its event loop.
        const char state = processState(pid);
        EXPECT_TRUE(state == 'Z' || state == 0) << state;
        EXPECT_TRUE(runLoopUntil([&] { return processGone(pid); }, 2000));
        EXPECT_EQ(trace.terminations, 0);
        EXPECT_EQ(owner.reports, 0);
    }
    ::unlink(ready.c_str());
    ::rmdir(directory);
}

// Calls of fork() in this process (a fork handler; posix_spawn runs none).
int g_forks = 0;

// The child starts without a copy of the host: no fork of this process, with only descriptors 0
// to 2 and no blocked signal, whatever the host holds; orphaned while it runs, it is ended and
// reaped at once (no zombie left for anybody to reap).
TEST(ObservedProcess, ItsChildStartsWithoutForkingTheHostAndAnOrphanIsReapedAtOnce) {
    static const bool registered = ::pthread_atfork([] { ++g_forks; }, nullptr, nullptr) == 0;
    ASSERT_TRUE(registered);
    char directory[] = "/tmp/zk-observed-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string report = std::string(directory) + "/report";
    const int inherited = ::fcntl(0, F_DUPFD, 50);  // no close-on-exec
    ASSERT_GE(inherited, 50);
    sigset_t usr2, previous;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &previous), 0);

    const int forksBefore = g_forks;
    Owner owner;
    Trace trace;
    auto* process = new TestProcess(&owner, &trace);
    const long pid = zkplatform::executeArgumentsAsync(
        {wxS("/bin/sh"), wxS("-c"),
         wxString::FromUTF8("ls /proc/self/fd > '" + report +
                            "'; grep SigBlk /proc/self/status >> '" + report + "'")},
        process);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(inherited);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(g_forks, forksBefore);
    ASSERT_TRUE(runLoopUntil([&] { return trace.deleted; }));
    EXPECT_EQ(owner.status, 0);
    std::ifstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // 0, 1, 2 and the directory ls reads; then the blocked signals.
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "2", "3", "SigBlk:\t0000000000000000"}));

    Trace orphaned;
    auto* running = new TestProcess(&owner, &orphaned);
    const long sleeper = zkplatform::executeAsync("sleep 30", running);
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(g_forks, forksBefore);
    running->orphan();
    EXPECT_EQ(processState(sleeper), 0);  // neither running nor a zombie
    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(sleeper), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(orphaned.terminations, 0);
    ::unlink(report.c_str());
    ::rmdir(directory);
}

TEST(ObservedProcess, AnOrphanThatNeverStartedAChildIsDeletedAtOnce) {
    Trace trace;
    Owner owner;
    auto* process = new TestProcess(&owner, &trace);
    process->orphan();
    EXPECT_TRUE(trace.deleted);
    EXPECT_EQ(owner.reports, 0);
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tree_removal.h"
#include "testing/http/loopback.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Trees are removed by a child whose end comes from the event loop; names with blanks and quotes
// stay one argument, a path that looks like an option is a path, and links are not followed.
TEST(TreeRemoval, RemovesTreesInAChildAndFollowsNoLink) {
    const std::string root = httptest::makeTempDirectory("zk-tree-removal-");
    ASSERT_FALSE(root.empty());
    const std::string keep = root + "/keep";
    ASSERT_EQ(::mkdir(keep.c_str(), 0777), 0);
    std::ofstream(keep + "/kept.txt") << "kept";
    const std::string odd = root + "/a \"quoted\" tree";
    const std::string dashed = root + "/-rf";
    for (const std::string& dir : {odd, odd + "/sub", dashed}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0) << dir;
        std::ofstream(dir + "/file") << "x";
    }
    ASSERT_EQ(::symlink(keep.c_str(), (odd + "/sub/link").c_str()), 0);
    ASSERT_EQ(::symlink(keep.c_str(), (root + "/link-itself").c_str()), 0);

    Owner owner;
    Trace trace;
    auto* process = new TestProcess(&owner, &trace);
    const long pid = zkplatform::removeTreesAsync({odd, dashed, root + "/link-itself"}, process);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(runLoopUntil([&] { return trace.deleted; }, 20000));
    EXPECT_EQ(owner.reports, 1);
    EXPECT_EQ(owner.status, 0);
    EXPECT_FALSE(exists(odd));
    EXPECT_FALSE(exists(dashed));
    EXPECT_FALSE(exists(root + "/link-itself"));
    EXPECT_TRUE(exists(keep + "/kept.txt"));  // reached only through links
    httptest::removeTree(root);

    Trace unused;
    TestProcess idle(nullptr, &unused);
    EXPECT_EQ(zkplatform::removeTreesAsync({}, &idle), 0);
}

}  // namespace
