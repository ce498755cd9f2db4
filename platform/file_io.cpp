#include "platform/file_io.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#include "platform/windows_error.h"
#endif

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "zko/files.h"

namespace zkplatform {

namespace {

WriteFault& writeFault() {
    static WriteFault fault;
    return fault;
}

std::string& lastError() {
    static std::string error;
    return error;
}

// Always gives false, which lets a caller record the reason and return in one expression. `error`
// is an errno value taken at the call, before a later cleanup such as close or unlink can change
// errno.
bool failWith(const std::string& what, const std::string& path, int error) {
    lastError() = what + " " + path + ": " + ::strerror(error);
    return false;
}

bool failWithText(const std::string& what, const std::string& path, const std::string& why) {
    lastError() = what + " " + path + ": " + why;
    return false;
}

// Names that differ only in case are one file on Windows: the batch copy's pattern matches so.
bool endsWith(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size())
        return false;
#ifdef _WIN32
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
#else
    return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
#endif
}

SyncFault& syncFault() {
    static SyncFault fault;
    return fault;
}

// Syncs `fd` (of `path`) with `sync`, or fails as the sync seam says; errno tells why.
int syncOrFault(int (*sync)(int), int fd, const std::string& path) {
    const SyncFault& fault = syncFault();
    if (fault) {
        const int error = fault(path);
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return sync(fd);
}

bool faulted(const std::string& destination) {
    const WriteFault& fault = writeFault();
    return fault && fault(destination);
}

// Cuts at the last separator of either kind: "a/main" gives "a", "/main" keeps the root "/", and a
// bare "main" gives ".".
std::string directoryOf(const std::string& path) {
    const size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos)
        return ".";
    if (pos == 0)
        return path.substr(0, 1);
    return path.substr(0, pos);
}

std::string baseNameOf(const std::string& path) {
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Writes a synced temporary file next to `path`; `fill` writes the content into the
// descriptor. Its path, or empty (nothing left, lastError() set).
std::string writeTemporary(const std::string& path, const std::function<bool(int fd)>& fill,
                           bool sync = true) {
    if (path.empty() || baseNameOf(path).empty()) {
        failWith("cannot write", path, EINVAL);
        return std::string();
    }
    std::string temp = directoryOf(path) + "/." + baseNameOf(path) + ".tmpXXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        failWith("cannot create", temp, errno);
        return std::string();
    }
    mode_t mode = 0644;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    bool ok = true;
    if (faulted(path))
        ok = failWith("cannot write", temp, ENOSPC);
    else if (!fill(fd))
        ok = failWith("cannot write", temp, errno ? errno : EIO);
    else if (::fchmod(fd, mode) != 0)
        ok = failWith("cannot set the mode of", temp, errno);
    if (ok && sync) {
        durabilityPoint("sync", temp);
        if (syncOrFault(::fsync, fd, temp) != 0)
            ok = failWith("cannot sync", temp, errno);
    }
    if (::close(fd) != 0 && ok)
        ok = failWith("cannot close", temp, errno);
    if (!ok) {
        ::unlink(temp.c_str());
        return std::string();
    }
    return temp;
}

bool replaceAtomically(const std::string& path, const std::function<bool(int fd)>& fill) {
    const std::string temp = writeTemporary(path, fill);
    if (temp.empty())
        return false;
    if (!renameDurably(temp, path)) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Copies the open file `in` into `fd`; errno tells why when false.
bool copyDescriptor(int in, int fd) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(fd, buffer, static_cast<size_t>(n)))
            return false;
    }
}

int openSource(const std::string& source) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        failWith("cannot open", source, errno);
        return -1;
    }
    struct stat st;
    // Directories and devices can be opened for reading too, so the type is checked on the
    // descriptor itself. There may be no errno for that case, hence the fixed EINVAL.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        failWith("cannot read", source, EINVAL);
        return -1;
    }
    return in;
}

}  // namespace

void setWriteFaultForTesting(WriteFault fault) {
    writeFault() = std::move(fault);
}

void setSyncFaultForTesting(SyncFault fault) {
    syncFault() = std::move(fault);
}

const std::string& lastFileError() {
    return lastError();
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write sets no errno, and callers report errno after a false return, so a
        // full disk is given as the reason.
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content) {
    return replaceAtomically(
        path, [&content](int fd) { return writeAll(fd, content.data(), content.size()); });
}

bool copyFileAtomically(const std::string& source, const std::string& destination) {
    // The source is opened before the temporary file is created, so an unreadable source touches
    // nothing at the destination.
    const int in = openSource(source);
    if (in < 0)
        return false;
    const bool ok = replaceAtomically(destination, [in](int fd) { return copyDescriptor(in, fd); });
    ::close(in);
    return ok;
}

bool replaceFileUnsynced(const std::string& path, const std::string& content) {
    const std::string temp = writeTemporary(
        path, [&content](int fd) { return writeAll(fd, content.data(), content.size()); }, false);
    if (temp.empty())
        return false;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        failWith("cannot rename", temp, errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string writeTemporaryFile(const std::string& path, const std::string& content) {
    return writeTemporary(
        path, [&content](int fd) { return writeAll(fd, content.data(), content.size()); });
}

std::string copyToTemporaryFile(const std::string& source, const std::string& path) {
    const int in = openSource(source);
    if (in < 0)
        return std::string();
    const std::string temp = writeTemporary(path, [in](int fd) { return copyDescriptor(in, fd); });
    ::close(in);
    return temp;
}

bool syncDirectory(const std::string& directory) {
#ifdef _WIN32
    // A directory cannot be opened as a file here, nor needs a sync: every rename of this layer
    // is written through (MoveFileEx with MOVEFILE_WRITE_THROUGH).
    durabilityPoint("sync", directory);
    return true;
#else
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failWith("cannot open the directory", directory, errno);
    durabilityPoint("sync", directory);
    const bool ok = syncOrFault(::fsync, fd, directory) == 0 ||
                    failWith("cannot sync the directory", directory, errno);
    ::close(fd);
    return ok;
#endif
}

#ifdef _WIN32
namespace {

bool heldByAnother(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// A program or library that is running (a DLL in use) cannot be overwritten, but it can be
// renamed: the old file is moved aside under a temporary name of its directory (which the
// batch copy and the listings pass by), the new one takes its name, and the old one is removed
// now when nothing maps it any more, else marked for removal at the next restart.
bool replaceInUse(const std::wstring& source, const std::wstring& destination, DWORD& error) {
    static unsigned counter = 0;
    const std::string to = fromWide(destination);
    const std::string aside =
        directoryOf(to) + "\\." + baseNameOf(to) + ".tmp" +
        std::to_string(100000 + (::GetCurrentProcessId() * 7 + ++counter) % 900000);
    const std::wstring asideWide = toWide(aside);
    if (!::MoveFileExW(destination.c_str(), asideWide.c_str(), MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
        return false;
    }
    if (!::MoveFileExW(source.c_str(), destination.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
        ::MoveFileExW(asideWide.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH);
        return false;
    }
    if (!::DeleteFileW(asideWide.c_str()))
        ::MoveFileExW(asideWide.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return true;
}

}  // namespace
#endif

bool replaceName(const std::string& from, const std::string& to, std::string& why) {
#ifdef _WIN32
    const std::wstring source = toWide(from), destination = toWide(to);
    // Another program that has the destination open without sharing its removal (an indexer, a
    // virus scanner, a reader of the old file) makes the rename fail for as long as it holds
    // it: a holder of a moment is waited for, up to kReplaceWaitMs. A running program or
    // library is moved aside instead (replaceInUse).
    for (int waited = 0;; waited += 50) {
        if (::MoveFileExW(source.c_str(), destination.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD error = ::GetLastError();
        // A directory in the way is refused at once (as rename(2) refuses one that is not
        // empty); only a file is waited for or moved aside.
        const DWORD attributes = ::GetFileAttributesW(destination.c_str());
        const bool file =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        if (file && heldByAnother(error) && replaceInUse(source, destination, error))
            return true;
        const bool held = file && heldByAnother(error);
        if (!held || waited >= kReplaceWaitMs) {
            why = held ? "the file is in use by another program (" + windowsErrorText(error) + ")"
                       : windowsErrorText(error);
            return false;
        }
        ::Sleep(50);
    }
#else
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    why = ::strerror(errno);
    return false;
#endif
}

bool renameDurably(const std::string& from, const std::string& to) {
    durabilityPoint("rename", to);
    std::string why;
    if (!replaceName(from, to, why))
        return failWithText("cannot rename " + from + " to", to, why);
    if (!syncDirectory(directoryOf(to)))
        return false;
    return directoryOf(from) == directoryOf(to) || syncDirectory(directoryOf(from));
}

bool renameForLaterSync(const std::string& from, const std::string& to) {
    durabilityPoint("rename", to);
    std::string why;
    if (!replaceName(from, to, why))
        return failWithText("cannot rename " + from + " to", to, why);
    return true;
}

namespace {

// Opens `path` and syncs it with `sync` (fsync or syncfs): one durability point.
bool syncOpened(const std::string& path, int (*sync)(int), const char* failure) {
#ifdef _WIN32
    // FlushFileBuffers needs a handle that may write; a read-only file is flushed by no one.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
#endif
    if (fd < 0)
        return failWith("cannot open", path, errno);
    durabilityPoint("sync", path);
    const bool ok = syncOrFault(sync, fd, path) == 0 || failWith(failure, path, errno);
    ::close(fd);
    return ok;
}

}  // namespace

bool syncPath(const std::string& path) {
    return syncOpened(path, ::fsync, "cannot sync");
}

bool syncFileSystemOf(const std::string& path) {
#ifdef _WIN32
    // Flushing a whole volume takes an administrator: the file itself is flushed.
    return syncOpened(path, ::fsync, "cannot sync the file system of");
#else
    return syncOpened(path, ::syncfs, "cannot sync the file system of");
#endif
}

bool isTemporaryFileName(const std::string& name) {
    // "." + at least one character + ".tmp" + six characters.
    if (name.size() < 12 || name[0] != '.')
        return false;
    // The last ten characters are ".tmp" and the six random ones: ".main.tmpAb12Cd" has 15
    // characters, so ".tmp" is expected at index 5. The minimum of 12 keeps this subtraction from
    // wrapping.
    const size_t tmp = name.size() - 10;
    if (name.compare(tmp, 4, ".tmp") != 0)
        return false;
    for (size_t i = tmp + 4; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

int removeOtherNamesOf(const std::string& path) {
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink < 2)
        return 0;
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string own = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        // Every entry is looked at: some file systems (overlayfs) give other numbers here.
        if (own != entry->d_name && ::strcmp(entry->d_name, ".") != 0 &&
            ::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string& name : names) {
        const std::string other = directory + "/" + name;
        struct stat info {};
        if (::lstat(other.c_str(), &info) == 0 && info.st_dev == file.st_dev &&
            info.st_ino == file.st_ino && ::unlink(other.c_str()) == 0)
            ++removed;
    }
    return removed;
}

bool removeTreeNoFollow(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || failWith("cannot inspect", path, errno);
    if (!S_ISDIR(st.st_mode)) {
        durabilityPoint("remove", path);
        return ::unlink(path.c_str()) == 0 || failWith("cannot remove", path, errno);
    }
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return failWith("cannot read the directory", path, errno);
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    bool ok = true;
    for (const std::string& name : names)
        ok = removeTreeNoFollow(path + "/" + name) && ok;
    if (!ok)
        return false;
    durabilityPoint("remove", path);
    return ::rmdir(path.c_str()) == 0 || failWith("cannot remove", path, errno);
}

void durabilityPoint(const char* what, const std::string& path) {
    // Read at each call: a forked child counts its own points from 1.
    const char* crashValue = ::getenv("ZK_CRASH_AT");
    const char* trace = ::getenv("ZK_CRASH_TRACE");
    if (!crashValue && !trace)
        return;
    static long count = 0;
    static pid_t counted = 0;
    if (counted != ::getpid()) {
        counted = ::getpid();
        count = 0;
    }
    ++count;
    if (trace) {
        const std::string line = std::to_string(count) + " " + what + " " + path + "\n";
        const int fd = ::open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeAll(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    if (crashValue && count == ::strtol(crashValue, nullptr, 10)) {
#ifdef _WIN32
        ::TerminateProcess(::GetCurrentProcess(), 137);
#else
        ::kill(::getpid(), SIGKILL);
#endif
    }
}

void holdPoint(const std::string& place) {
    const char* directory = ::getenv("ZK_HOLD_AT");
    if (!directory || !*directory)
        return;
    std::string name = place.substr(place.rfind('/') + 1);
    name = name.substr(0, name.find_first_of("?#"));
    if (name.empty() || name == "." || name == "..")
        return;
    const std::string gate = std::string(directory) + "/" + name;
    struct stat st;
    if (::lstat(gate.c_str(), &st) != 0)
        return;
    const int held = ::open((gate + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (held >= 0)
        ::close(held);
    // Polled: the test removes the file from another process or thread.
    for (int waited = 0; waited < 120 * 100 && ::lstat(gate.c_str(), &st) == 0; ++waited) {
        const struct timespec tick = {0, 10 * 1000 * 1000};
        ::nanosleep(&tick, nullptr);
    }
}

bool copyMatchingFiles(const std::string& sourcePattern, const std::string& destinationDirectory) {
    const std::string pattern = baseNameOf(sourcePattern);
    if (pattern.size() < 2 || pattern[0] != '*' ||
        pattern.find_first_of("*?", 1) != std::string::npos)
        return failWith("cannot copy", sourcePattern, EINVAL);
    const std::string suffix = pattern.substr(1);
    const std::string directory = zko::convertFileNameToWindowsStyle(directoryOf(sourcePattern));
    const std::string destination = zko::convertFileNameToWindowsStyle(destinationDirectory);
    struct stat st;
    if (::stat(destination.c_str(), &st) != 0)
        return failWith("cannot copy into", destination, errno);
    if (!S_ISDIR(st.st_mode))
        return failWith("cannot copy into", destination, ENOTDIR);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return failWith("cannot read the directory", directory, errno);
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() || !endsWith(name, suffix))
            continue;
        if (name[0] == '.')
            continue;  // temporary files of a write under way
        struct stat fileStat;
        if (::stat((directory + "/" + name).c_str(), &fileStat) == 0 && S_ISREG(fileStat.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    bool ok = true;
    std::string firstError;
    for (const std::string& name : names) {
        if (!copyFileAtomically(directory + "/" + name, destination + "/" + name)) {
            if (ok)
                firstError = lastError();
            ok = false;
        }
    }
    if (!ok)
        lastError() = firstError;
    return ok;
}

}  // namespace zkplatform
