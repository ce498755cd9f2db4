#include "platform/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

namespace zkplatform {

RunLock::~RunLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

RunLock::Result RunLock::tryAcquire(const std::string& path) {
    if (fd_ >= 0)
        return kTaken;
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
    const int error = errno;
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    if (error != EWOULDBLOCK) {
        error_ = "cannot lock " + path + ": " + ::strerror(error);
        return kError;
    }
    // The file names the last process that took the lock: this one, when the host took it.
    // Else another may hold it now (a process that is no zkhost, or one that did not write its
    // id): the system's table says who does.
    const long named = n > 0 ? std::strtol(buffer, nullptr, 10) : 0;
    if (named == static_cast<long>(::getpid())) {
        holder_ = named;
        return kHeldHere;
    }
    const Holder found = holderOf(path);
    holder_ = found.held && found.pid > 0 ? found.pid : named;
    return holder_ == static_cast<long>(::getpid()) ? kHeldHere : kBusy;
}

namespace {

// The process id that a lock file names, 0 when it names none.
long namedHolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    return n > 0 ? std::strtol(buffer, nullptr, 10) : 0;
}

}  // namespace

RunLock::Holder RunLock::holderOf(const std::string& path) {
    Holder holder;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            holder.error = "cannot examine the lock file " + path + ": " + ::strerror(errno);
        return holder;
    }
    if (!S_ISREG(st.st_mode)) {
        holder.error = "the lock file " + path + " is not a regular file";
        return holder;
    }
    const long named = namedHolder(path);
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:131090 0 EOF" (a waiting request has "->" after the
    // number). The device is the file system's, in hex; the pid is the one that took the lock.
    if (FILE* table = std::fopen("/proc/locks", "re")) {
        char line[512];
        while (std::fgets(line, sizeof line, table)) {
            char kind[16], advice[16], mode[16];
            long pid = 0;
            unsigned major = 0, minor = 0;
            unsigned long inode = 0;
            if (std::strstr(line, "->") ||
                std::sscanf(line, "%*s %15s %15s %15s %ld %x:%x:%lu", kind, advice, mode, &pid,
                            &major, &minor, &inode) != 7)
                continue;
            // The device may be given as another layer's (overlay file systems): the inode and
            // the holder that the file names then decide.
            if (std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino ||
                ((major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) && pid != named))
                continue;
            holder.held = true;
            holder.pid = pid;
            break;
        }
        std::fclose(table);
        return holder;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        holder.error = "cannot open the lock file " + path + ": " + ::strerror(errno);
        return holder;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        holder.held = true;
        holder.pid = named;
    } else {
        holder.error = "cannot lock " + path + ": " + ::strerror(errno);
    }
    ::close(fd);
    return holder;
}

}  // namespace zkplatform
