#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "zko/referenced.h"

namespace zko {

// A joinable worker thread, shared by reference count.
//
// The derived class starts the thread from its constructor with Create() and calls KillThread()
// first thing in its destructor, so the thread never runs against a half-destroyed object. The
// base destructor joins as well, as a last resort. The thread is never cancelled forcibly:
// stopping means setting stopRequested and interrupting whatever the body is blocked on.
class ThreadHelper : public SafeReferenced {
public:
    explicit ThreadHelper(const std::string& name);
    ~ThreadHelper() override;

    // Starts the thread, which runs Entry(). Returns 0 (wxTHREAD_NO_ERROR) when it started,
    // wxTHREAD_RUNNING when it was started before, wxTHREAD_NO_RESOURCE when it cannot be started.
    // stackSize 0 uses the default.
    int Create(unsigned stackSize = 0);

    // For tests: the next `count` calls of Create() in the process fail as if the system had no
    // thread left (wxTHREAD_NO_RESOURCE, nothing started). 0 ends it.
    static void refuseStartsForTesting(int count);

    // Asks the thread to stop and waits for it: sets stopRequested, calls onKilled() (on the
    // calling thread) when the body was still running, runs the interrupter installed by the body,
    // and joins. Returns at once when the thread was never started or has been joined already.
    // Called from the thread itself it only sets stopRequested.
    void KillThread();

    bool isRunning() const { return running_.load(); }
    const std::string& threadName() const { return name_; }

    // Non-zero once the thread has been asked to stop. The body polls it between blocking steps.
    std::atomic<int> stopRequested{0};

    // Virtual operations 2 to 4 (operation 1 is the destructor).
    virtual int Entry() = 0;  // the thread body; its result is the thread's exit code
    virtual void onExit() {}  // called on the thread after Entry() returns
    virtual void onKilled() {}

protected:
    // Installs the function that unblocks the body (for example, shutting a socket down). It is
    // called from the thread that calls KillThread(), under a lock that the body also takes when
    // it installs or clears the function, so the body may safely clear it before it destroys what
    // the function touches. An empty function clears it.
    void setInterrupter(std::function<void()> interrupter);

private:
    void run();
    void join();

    std::string name_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::function<void()> interrupter_;
    std::mutex joinMutex_;
    bool started_ = false;  // guarded by joinMutex_; a thread is started at most once
};

}  // namespace zko
