#include "zko/thread_helper.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include <wx/thread.h>

#include "zko/log.h"

namespace zko {

namespace {

// The helper whose body runs on the current thread, so KillThread and the destructor can tell
// that they were called from the thread itself without reading the std::thread object.
thread_local const ThreadHelper* t_current = nullptr;

std::atomic<int> g_refusedStarts{0};

// True when a start is to be refused (and counts it).
bool takeRefusal() {
    int left = g_refusedStarts.load();
    while (left > 0)
        if (g_refusedStarts.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

}  // namespace

ThreadHelper::ThreadHelper(const std::string& name) : name_(name) {}

ThreadHelper::~ThreadHelper() {
    // Last resort: the derived destructor should have called KillThread already. The derived
    // part is gone, so neither onKilled nor the interrupter is called here.
    stopRequested.store(1);
    std::lock_guard<std::mutex> joinLock(joinMutex_);
    if (!thread_.joinable())
        return;
    if (t_current == this) {
        thread_.detach();  // destroyed from its own body: joining would deadlock
        return;
    }
    thread_.join();
}

int ThreadHelper::Create(unsigned stackSize) {
    (void)stackSize;  // std::thread always uses the default stack size
    std::lock_guard<std::mutex> joinLock(joinMutex_);
    if (started_)
        return wxTHREAD_RUNNING;
    if (takeRefusal())
        return wxTHREAD_NO_RESOURCE;
    running_.store(true);
    try {
        thread_ = std::thread(&ThreadHelper::run, this);
    } catch (...) {
        running_.store(false);
        return wxTHREAD_NO_RESOURCE;
    }
    started_ = true;
    return wxTHREAD_NO_ERROR;
}

void ThreadHelper::refuseStartsForTesting(int count) {
    g_refusedStarts.store(count > 0 ? count : 0);
}

void ThreadHelper::KillThread() {
    stopRequested.store(1);
    if (t_current == this)
        return;
    std::lock_guard<std::mutex> joinLock(joinMutex_);
    if (!thread_.joinable())
        return;
    if (running_.load())
        onKilled();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (interrupter_)
            interrupter_();
    }
    join();
}

void ThreadHelper::setInterrupter(std::function<void()> interrupter) {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupter_ = std::move(interrupter);
    // A stop that came before the interrupter was installed would otherwise leave the body
    // blocked in the step it is about to begin.
    if (interrupter_ && stopRequested.load() != 0)
        interrupter_();
}

void ThreadHelper::run() {
    t_current = this;
#ifdef __linux__
    const std::string shortName = name_.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shortName.c_str());
#endif
    try {
        Entry();
        onExit();
    } catch (...) {
        logLine(1, "Thread ", name_, " ended by an exception");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupter_ = nullptr;
    }
    running_.store(false);
    t_current = nullptr;
}

void ThreadHelper::join() {
    // Called with joinMutex_ held.
    try {
        thread_.join();
    } catch (const std::system_error&) {
        // Not joinable any more: nothing left to wait for.
    }
}

}  // namespace zko
