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
//   lstat() is stat(), fchmod() does nothing.

#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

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
        // A descriptor opened for reading cannot be flushed, nor needs to be: its writes were
        // flushed by the descriptor that made them.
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

#endif  // _WIN32
