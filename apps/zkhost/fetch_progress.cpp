#include "apps/zkhost/fetch_progress.h"

#include <dirent.h>
#include <fcntl.h>
#ifdef _WIN32
#include "platform/console_control.h"
#include "platform/posix_windows.h"
#else
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zkhost {

namespace {

#ifndef _WIN32
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}
#endif

// Whether `name` is a downloaded archive of the working directory: digits and ".rar".
bool isArchiveName(const std::string& name) {
    // The shortest name accepted has five characters, as "0.rar"; the size test also keeps the
    // subtraction from wrapping.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".rar") != 0)
        return false;
    for (size_t i = 0; i + 4 < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// Control characters of a URL from the server are not sent to the terminal.
std::string printable(const std::string& text) {
    std::string out;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and turn into
    // '?', which would break UTF-8 text.
    for (char c : text)
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out;
}

}  // namespace

FetchProgress::FetchProgress(FILE* out, const std::string& workingDirectory) : out_(out) {
    const char* term = std::getenv("TERM");
    enabled_ = out && ::isatty(::fileno(out)) && !(term && std::strcmp(term, "dumb") == 0);
    ::clock_gettime(CLOCK_REALTIME, &started_);
    prefix_ = workingDirectory;
    if (prefix_.empty() || prefix_.back() != '/')
        prefix_ += '/';
#ifdef _WIN32
    struct {
        int ws_col;
    } size{zkplatform::consoleColumns(::fileno(out))};
    if (enabled_ && size.ws_col > 20)
#else
    winsize size{};
    if (enabled_ && ::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
#endif
        columns_ = size.ws_col;
}

void FetchProgress::observe(const zkreport::StepRecord& download) {
    if (!enabled_ || download.kind != zkreport::StepKind::Download)
        return;
    const std::string& url = download.subject;
    if (download.file != "artifact") {
        pending_.push_back("Get: " + printable(url));
        return;
    }
    const uint64_t size = download.size;
    const bool again = announced_.count(url) != 0;
    announced_[url] = size;
    pending_.push_back("Get: " + printable(url) + (size ? " (" + bytes(size) + ")" : "") +
                       (again ? ", again" : ""));
}

void FetchProgress::scanOpenFiles() {
    // Every archive written since the progress began, also those already complete...
    if (DIR* working = ::opendir(prefix_.c_str())) {
        while (dirent* entry = ::readdir(working)) {
            const std::string name = entry->d_name;
            struct stat st;
            if (!isArchiveName(name) || ::stat((prefix_ + name).c_str(), &st) != 0)
                continue;
#ifdef _WIN32
            // Whole seconds only there.
            if (st.st_mtime >= started_.tv_sec)
#else
            if (st.st_mtim.tv_sec > started_.tv_sec ||
                (st.st_mtim.tv_sec == started_.tv_sec && st.st_mtim.tv_nsec >= started_.tv_nsec))
#endif
                files_[prefix_ + name] = static_cast<uint64_t>(st.st_size);
        }
        ::closedir(working);
    }
    // ...and those being written now.
    open_ = 0;
#ifdef _WIN32
    // Windows has no table of a process's open files to read: the archives above only (the
    // status line then shows nothing open).
#else
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return;
    const int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own)
            continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string path(target, static_cast<size_t>(n));
        if (!startsWith(path, prefix_) || path.find('/', prefix_.size()) != std::string::npos ||
            !isArchiveName(path.substr(prefix_.size())))
            continue;
        const int flags = ::fcntl(fd, F_GETFL);
        struct stat st;
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &st) != 0)
            continue;
        files_[path] = static_cast<uint64_t>(st.st_size);
        ++open_;
    }
    ::closedir(fds);
#endif
}

void FetchProgress::tick() {
    if (!enabled_)
        return;
    scanOpenFiles();
    // Clearing comes before drawing, so that queued lines land above and the status line stays
    // last.
    erase();
    if (open_ > 0) {
        std::string status = statusLine();
        // One column stays free: a line that wrapped could not be erased by a carriage return,
        // which reaches only the last row. columns_ is above 20, so the subtraction stays
        // positive.
        if (status.size() > static_cast<size_t>(columns_ - 1))
            status.resize(static_cast<size_t>(columns_ - 1));
        std::fprintf(out_, "%s", status.c_str());
        shown_ = true;
    }
    std::fflush(out_);
}

void FetchProgress::erase() {
    if (!enabled_)
        return;
    std::vector<std::string> lines;
    lines.swap(pending_);
    if (!shown_ && lines.empty())
        return;
    if (shown_)
        std::fputs("\r\033[K", out_);
    shown_ = false;
    for (const std::string& line : lines)
        std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

std::string FetchProgress::statusLine() {
    uint64_t total = 0;
    bool artifacts = false;
    for (const auto& download : announced_)
        total += download.second;
    artifacts = !announced_.empty();
    // The check's archives are 0.rar and 1.rar, the run's artifacts 2.rar upwards: once an
    // artifact download has begun, only the artifacts count.
    uint64_t done = 0;
    for (const auto& file : files_) {
        const bool checkArchive =
            file.first == prefix_ + "0.rar" || file.first == prefix_ + "1.rar";
        if (!artifacts || !checkArchive)
            done += file.second;
    }
    // The rate over the last three seconds.
    auto& samples = samples_;
    const auto now = std::chrono::steady_clock::now();
    samples.emplace_back(now, done);
    while (samples.size() > 2 && now - samples.front().first > std::chrono::seconds(3))
        samples.pop_front();
    uint64_t rate = 0;
    const double seconds = std::chrono::duration<double>(now - samples.front().first).count();
    if (seconds > 0.1 && done >= samples.front().second)
        rate = static_cast<uint64_t>(static_cast<double>(done - samples.front().second) / seconds);
    std::string line = "  " + bytes(done);
    if (total >= done && total > 0)
        line += " of " + bytes(total);
    line += "  " + bytes(rate) + "/s";
    line += open_ == 1 ? "  1 file" : "  " + std::to_string(open_) + " files";
    return line;
}

std::string FetchProgress::bytes(uint64_t count) {
    char text[32];
    if (count < 1024)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(count));
    else if (count < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(count) / 1024);
    else if (count < 1024ull * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(count) / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f GiB",
                      static_cast<double>(count) / (1024.0 * 1024 * 1024));
    return text;
}

}  // namespace zkhost
