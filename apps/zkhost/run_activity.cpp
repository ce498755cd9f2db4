#include "apps/zkhost/run_activity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zkhost {

namespace {

// The sizes of the working directory's files that this process holds open for writing.
uint64_t bytesBeingWritten(const std::string& prefix) {
#ifdef _WIN32
    // Windows has no table of a process's open files to read.
    (void)prefix;
    return 0;
#else
    uint64_t total = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return 0;
    const int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || static_cast<size_t>(n) <= prefix.size() ||
            std::strncmp(target, prefix.c_str(), prefix.size()) != 0)
            continue;
        // Nothing is done with the descriptor itself (a download thread may close it at any
        // moment, and its number be reused): its flags come from /proc, its size from its path.
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        std::string key;
        std::string value;
        unsigned long flags = O_RDONLY;
        while (info >> key >> value) {
            if (key == "flags:")
                flags = std::strtoul(value.c_str(), nullptr, 8);
        }
        struct stat st;
        const std::string path(target, static_cast<size_t>(n));
        if ((flags & O_ACCMODE) == O_RDONLY || ::stat(path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        total += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(fds);
    return total;
#endif
}

// The bytes this process's children have read and written ("rchar" and "wchar" of
// /proc/<pid>/io; the children of every thread).
uint64_t childrenIo() {
    uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        std::string pid;
        while (children >> pid) {
            std::ifstream io("/proc/" + pid + "/io");
            std::string key;
            uint64_t value = 0;
            while (io >> key >> value) {
                if (key == "rchar:" || key == "wchar:")
                    total += value;
            }
            // A child that ended or changed counts as progress too.
            total += static_cast<uint64_t>(std::atoll(pid.c_str()));
        }
    }
    ::closedir(tasks);
    return total;
}

}  // namespace

RunActivity::RunActivity(const std::string& workingDirectory) : prefix_(workingDirectory) {
    if (prefix_.empty() || prefix_.back() != '/')
        prefix_ += '/';
    lastBytes_ = bytesBeingWritten(prefix_);
    lastChildren_ = childrenIo();
}

bool RunActivity::progressed() {
    const uint64_t lines = lines_.load(std::memory_order_relaxed);
    const uint64_t bytes = bytesBeingWritten(prefix_);
    const uint64_t children = childrenIo();
    const bool changed = lines != lastLines_ || bytes != lastBytes_ || children != lastChildren_;
    lastLines_ = lines;
    lastBytes_ = bytes;
    lastChildren_ = children;
    return changed;
}

}  // namespace zkhost
