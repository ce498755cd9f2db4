#pragma once
// The lock that lets one update run at a time work on an installation: a lock file in the
// installation's working directory, held with flock() by an open descriptor (on Windows with
// LockFileEx on a byte far past the text, which stays readable) and naming the holder's process
// id. The system releases it when the holder ends, also when it is killed.

#include <string>

namespace zkplatform {

class RunLock {
public:
    enum Result {
        kTaken,     // this object holds the lock now
        kHeldHere,  // another descriptor of this process holds it (the host took it)
        kBusy,      // another process holds it: holder() names it (0 when unknown)
        kError,     // the lock file cannot be opened: error() says why
    };

    RunLock() = default;
    // Releases the lock if this object holds it.
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Tries to take the lock at `path` without waiting. The descriptor is not inherited by child
    // processes.
    Result tryAcquire(const std::string& path);
    // Who holds the lock at `path`, found without taking it (so a run that starts meanwhile is
    // never refused for it): on Linux from the kernel's table of locks (/proc/locks), elsewhere
    // by a shared lock taken and let go at once.
    struct Holder {
        bool held = false;  // a process holds the lock
        long pid = 0;       // that process (0 when unknown)
        std::string error;  // the lock file is there but cannot be examined
    };
    static Holder holderOf(const std::string& path);
#ifdef _WIN32
    bool held() const {
        return handle_ != nullptr;
    }
#else
    bool held() const {
        return fd_ >= 0;
    }
#endif
    long holder() const {
        return holder_;
    }
    const std::string& error() const {
        return error_;
    }

private:
#ifdef _WIN32
    void* handle_ = nullptr;  // the lock file's HANDLE
#else
    int fd_ = -1;
#endif
    long holder_ = 0;
    std::string error_;
};

// The name of the lock file in the working directory.
constexpr const char* kRunLockName = ".zkupdate.lock";

}  // namespace zkplatform
