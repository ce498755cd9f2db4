#pragma once
// Windows only: the few POSIX calls of the platform layer that the C runtime lacks, with the
// Windows calls that give what the layer relies on. Included by platform/ sources only.
//
// - Descriptors are opened binary (the runtime's default is text mode, which rewrites line
//   ends) and never inherited by child processes (O_CLOEXEC is the runtime's O_NOINHERIT).
// - fsync() is FlushFileBuffers on the descriptor's handle: the file's data and size are on the
//   disk when it returns. Directories need no sync: MoveFileEx with MOVEFILE_WRITE_THROUGH
//   returns once the rename is on the disk (syncDirectory() does nothing there).
// - There are no links to follow (the module makes none) and no file modes: O_NOFOLLOW is 0,
//   lstat() is stat(), fchmod() does nothing, mkdir() takes no mode.
// - link() is CreateHardLink (NTFS has hard links; stat() counts no links, st_nlink is 1),
//   realpath() is the runtime's _fullpath, mkdtemp() makes a new directory of the template.

#ifdef _WIN32

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <windows.h>
#include <string>

#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#define O_RDONLY (_O_RDONLY | _O_BINARY)
#define O_WRONLY (_O_WRONLY | _O_BINARY)
#define O_RDWR (_O_RDWR | _O_BINARY)
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif

inline int fsync(int fd) {
    const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (!::FlushFileBuffers(file)) {
        // A descriptor opened for reading cannot be flushed (syncOpened opens for writing where
        // it may): a read-only file is taken as it is.
        if (::GetLastError() == ERROR_ACCESS_DENIED)
            return 0;
        errno = EIO;
        return -1;
    }
    return 0;
}

inline int lstat(const char* path, struct stat* st) {
    return ::stat(path, st);
}

inline int fchmod(int, int) {
    return 0;
}

inline int mkdir(const char* path, int) {
    return ::_mkdir(path);
}

inline char* realpath(const char* path, char* resolved) {
    return ::_fullpath(resolved, path, _MAX_PATH);
}

inline int link(const char* existing, const char* name) {
    if (::CreateHardLinkA(name, existing, nullptr))
        return 0;
    const DWORD error = ::GetLastError();
    errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS       ? EEXIST
            : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND  ? ENOENT
            : error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ? EPERM
                                                                              : EIO;
    return -1;
}

// The template ends in "XXXXXX"; tried with new names until one is free.
inline char* mkdtemp(char* templ) {
    const size_t length = ::strlen(templ);
    if (length < 6 || ::strcmp(templ + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned long long seed =
        ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = length - 6; i < length; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            templ[i] = kChars[(seed >> 33) % 36];
        }
        if (::_mkdir(templ) == 0)
            return templ;
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

#endif  // _WIN32
