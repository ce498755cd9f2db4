/*
 * Opens the lock file and tries flock on it without waiting; the open descriptor kept in fd_ is
 * the hold, which the destructor ends by closing it.
 */
#include "platform/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file_io.h"

namespace zkplatform {

RunLock::~RunLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

RunLock::Result RunLock::tryAcquire(const std::string& path) {
    if (fd_ >= 0)
        return kTaken;
    // No O_TRUNC: a caller that loses the lock must still find the holder's id in the file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error_ = "cannot open the lock file " + path + ": " + ::strerror(errno);
        return kError;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
            // The lock holds all the same; only the name of the holder is missing.
        }
        fd_ = fd;
        holder_ = static_cast<long>(::getpid());
        return kTaken;
    }
    // Saved first, because pread and close may overwrite errno.
    const int error = errno;
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    if (error != EWOULDBLOCK) {
        error_ = "cannot lock " + path + ": " + ::strerror(error);
        return kError;
    }
    // "4711\n" gives 4711; a file still empty, its holder not yet written, gives 0 and so kBusy.
    holder_ = n > 0 ? std::strtol(buffer, nullptr, 10) : 0;
    return holder_ == static_cast<long>(::getpid()) ? kHeldHere : kBusy;
}

}  // namespace zkplatform
