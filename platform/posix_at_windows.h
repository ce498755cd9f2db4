#pragma once
// Windows only: the descriptor-relative calls (openat, mkdirat, fstatat, unlinkat, fchdir) of the
// archive tools, over paths. A directory cannot be opened as a descriptor there: a "directory
// descriptor" is a number (from kDirectoryBase on) that stands for the directory's full path,
// taken when it was opened; the tools only ever hand it back to these calls and to close(),
// which knows it. Windows has no symbolic links that the tools meet (a reparse point at a path
// part is refused as a link would be: ELOOP). Also pread, pwrite (a seek and a read or write:
// the tools read and write each descriptor from one thread) and the rest the runtime lacks.
// One process, one thread of such calls: the table is not locked.

#ifdef _WIN32

#include <io.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "platform/posix_windows.h"

#define O_PATH 0x10000000
#define O_DIRECTORY 0x20000000
#define O_NONBLOCK 0
#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)
#define POSIX_FADV_SEQUENTIAL 2
#ifndef EDQUOT
#define EDQUOT 122
#endif

namespace zkplatform {
namespace posixat {

constexpr int kDirectoryBase = 0x40000000;

inline std::map<int, std::string>& directories() {
    static std::map<int, std::string> table;
    return table;
}

inline bool isDirectoryDescriptor(int fd) {
    return fd >= kDirectoryBase;
}

// The path that `name` stands for relative to `at`; empty (errno EBADF) for an unknown `at`.
inline std::string pathAt(int at, const char* name) {
    const std::string own(name);
    if (own.size() >= 2 && own[1] == ':')
        return own;  // absolute
    if (at == AT_FDCWD)
        return own;
    const auto it = directories().find(at);
    if (it == directories().end()) {
        errno = EBADF;
        return std::string();
    }
    return own == "." ? it->second : it->second + "\\" + own;
}

}  // namespace posixat
}  // namespace zkplatform

inline int openat(int at, const char* name, int flags, int mode = 0) {
    using namespace zkplatform::posixat;
    const std::string path = pathAt(at, name);
    if (path.empty())
        return -1;
    if (flags & (O_PATH | O_DIRECTORY)) {
        const DWORD attributes = ::GetFileAttributesA(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            errno = ENOENT;
            return -1;
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            errno = ELOOP;
            return -1;
        }
        if ((flags & O_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = ENOTDIR;
            return -1;
        }
        char full[_MAX_PATH];
        if (!::_fullpath(full, path.c_str(), sizeof full)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        static int next = kDirectoryBase;
        directories()[next] = full;
        return next++;
    }
    return ::_open(path.c_str(), flags & ~(O_PATH | O_DIRECTORY),
                   mode ? mode : _S_IREAD | _S_IWRITE);
}

inline int openDirectoryOrFile(const char* path, int flags) {
    return openat(AT_FDCWD, path, flags);
}

inline int mkdirat(int at, const char* name, int) {
    const std::string path = zkplatform::posixat::pathAt(at, name);
    return path.empty() ? -1 : ::_mkdir(path.c_str());
}

inline int fstatat(int at, const char* name, struct stat* st, int) {
    const std::string path = zkplatform::posixat::pathAt(at, name);
    return path.empty() ? -1 : ::stat(path.c_str(), st);
}

inline int unlinkat(int at, const char* name, int flags) {
    const std::string path = zkplatform::posixat::pathAt(at, name);
    if (path.empty())
        return -1;
    return (flags & AT_REMOVEDIR) ? ::_rmdir(path.c_str()) : ::_unlink(path.c_str());
}

inline int fchdir(int fd) {
    const auto it = zkplatform::posixat::directories().find(fd);
    if (it == zkplatform::posixat::directories().end()) {
        errno = EBADF;
        return -1;
    }
    return ::_chdir(it->second.c_str());
}

// close() for a descriptor of either kind.
inline int closeAny(int fd) {
    if (zkplatform::posixat::isDirectoryDescriptor(fd))
        return zkplatform::posixat::directories().erase(fd) == 1 ? 0 : (errno = EBADF, -1);
    return ::_close(fd);
}

inline long long pread(int fd, void* buffer, size_t size, long long offset) {
    if (::_lseeki64(fd, offset, SEEK_SET) < 0)
        return -1;
    return ::_read(fd, buffer, static_cast<unsigned>(size));
}

inline long long pwrite(int fd, const void* buffer, size_t size, long long offset) {
    if (::_lseeki64(fd, offset, SEEK_SET) < 0)
        return -1;
    return ::_write(fd, buffer, static_cast<unsigned>(size));
}

inline int posix_fadvise(int, long long, long long, int) {
    return 0;
}

inline int mkostemp(char* templ, int) {
    return ::mkstemp(templ);
}

// The modification time (the access time is left alone: Windows keeps its own).
inline int futimens(int fd, const struct timespec times[2]) {
    const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (times[1].tv_nsec == UTIME_NOW || times[1].tv_nsec == UTIME_OMIT)
        return 0;
    // 100 ns units since 1601.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(times[1].tv_sec) + 11644473600ULL) * 10000000ULL +
        static_cast<unsigned long long>(times[1].tv_nsec) / 100;
    FILETIME written;
    written.dwLowDateTime = static_cast<DWORD>(ticks);
    written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    if (!::SetFileTime(file, nullptr, nullptr, &written)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// No lock is taken: a Windows directory cannot be locked as flock locks one (a handle that
// denies sharing would also keep its holder from renaming it).
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
inline int flock(int, int) {
    return 0;
}

// Windows cannot swap two names in one step: the callers then move the old one aside.
#define RENAME_EXCHANGE 2
inline int renameat2(int, const char*, int, const char*, unsigned) {
    errno = EINVAL;
    return -1;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && ::getenv(name))
        return 0;
    return ::_putenv_s(name, value);
}

#endif  // _WIN32
