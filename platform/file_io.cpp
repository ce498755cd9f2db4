#include "platform/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "zko/files.h"

namespace zkplatform {

namespace {

WriteFault& writeFault() {
    static WriteFault fault;
    return fault;
}

bool faulted(const std::string& destination) {
    const WriteFault& fault = writeFault();
    return fault && fault(destination);
}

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

// Writes through a temporary file next to `path`; `fill` writes the content into the descriptor.
bool replaceAtomically(const std::string& path, const std::function<bool(int fd)>& fill) {
    if (path.empty() || baseNameOf(path).empty())
        return false;
    std::string temp = directoryOf(path) + "/." + baseNameOf(path) + ".tmpXXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0)
        return false;
    mode_t mode = 0644;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    bool ok = !faulted(path) && fill(fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace

void setWriteFaultForTesting(WriteFault fault) {
    writeFault() = std::move(fault);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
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
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const bool ok = replaceAtomically(destination, [in](int fd) {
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
    });
    ::close(in);
    return ok;
}

bool copyMatchingFiles(const std::string& sourcePattern, const std::string& destinationDirectory) {
    const std::string pattern = baseNameOf(sourcePattern);
    if (pattern.size() < 2 || pattern[0] != '*' ||
        pattern.find_first_of("*?", 1) != std::string::npos)
        return false;
    const std::string suffix = pattern.substr(1);
    const std::string directory = zko::convertFileNameToWindowsStyle(directoryOf(sourcePattern));
    const std::string destination = zko::convertFileNameToWindowsStyle(destinationDirectory);
    struct stat st;
    if (::stat(destination.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return false;
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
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
    for (const std::string& name : names) {
        if (!copyFileAtomically(directory + "/" + name, destination + "/" + name))
            ok = false;
    }
    return ok;
}

}  // namespace zkplatform
