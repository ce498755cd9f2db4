// The run lock on Windows: LockFileEx on one byte far past the holder's process id. A Windows
// lock is mandatory for the bytes it covers, so the text before it stays readable by others.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/run_lock.h"
#include "platform/windows_error.h"

namespace zkplatform {

namespace {

constexpr DWORD kLockOffsetHigh = 1;  // the locked byte: 4 GiB into the file

HANDLE openLockFile(const std::string& path, DWORD access, DWORD disposition) {
    // Not inherited by children (no security attributes); others may read, write and remove it.
    // A reparse point (a link) at the path is opened as itself, never followed.
    return ::CreateFileW(
        toWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool lockByte(HANDLE file, DWORD flags) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlockByte(HANDLE file) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

long readHolder(HANDLE file) {
    char buffer[32] = {};
    DWORD n = 0;
    OVERLAPPED at{};
    if (!::ReadFile(file, buffer, sizeof buffer - 1, &n, &at))
        return 0;
    return n > 0 ? std::strtol(buffer, nullptr, 10) : 0;
}

bool isLink(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    return ::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info) &&
           (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

RunLock::~RunLock() {
    if (handle_)
        ::CloseHandle(static_cast<HANDLE>(handle_));
}

RunLock::Result RunLock::tryAcquire(const std::string& path) {
    if (handle_)
        return kTaken;
    HANDLE file = openLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        error_ = "cannot open the lock file " + path + ": " + windowsErrorText(::GetLastError());
        return kError;
    }
    if (isLink(file)) {
        ::CloseHandle(file);
        error_ = "cannot open the lock file " + path + ": it is a link";
        return kError;
    }
    const long self = static_cast<long>(::GetCurrentProcessId());
    if (lockByte(file, LOCKFILE_EXCLUSIVE_LOCK)) {
        const std::string pid = std::to_string(self) + "\n";
        DWORD written = 0;
        OVERLAPPED at{};
        // The lock holds all the same when the name of the holder cannot be written.
        if (::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &at)) {
            LARGE_INTEGER end{};
            end.QuadPart = static_cast<LONGLONG>(pid.size());
            if (::SetFilePointerEx(file, end, nullptr, FILE_BEGIN))
                ::SetEndOfFile(file);
        }
        handle_ = file;
        holder_ = self;
        return kTaken;
    }
    const DWORD error = ::GetLastError();
    holder_ = readHolder(file);
    ::CloseHandle(file);
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
        error_ = "cannot lock " + path + ": " + windowsErrorText(error);
        return kError;
    }
    return holder_ == self ? kHeldHere : kBusy;
}

RunLock::Holder RunLock::holderOf(const std::string& path) {
    Holder holder;
    const DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            holder.error = "cannot examine the lock file " + path + ": " + windowsErrorText(error);
        return holder;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        holder.error = "the lock file " + path + " is not a regular file";
        return holder;
    }
    HANDLE file = openLockFile(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        holder.error =
            "cannot open the lock file " + path + ": " + windowsErrorText(::GetLastError());
        return holder;
    }
    if (lockByte(file, 0)) {
        unlockByte(file);
    } else if (::GetLastError() == ERROR_LOCK_VIOLATION) {
        holder.held = true;
        holder.pid = readHolder(file);
    } else {
        holder.error = "cannot lock " + path + ": " + windowsErrorText(::GetLastError());
    }
    ::CloseHandle(file);
    return holder;
}

}  // namespace zkplatform
