/*
 * Keeps two small text records in the working directory: what is known of each kept file, and
 * until when a server is not to be contacted. Loading replaces what is in memory and skips lines
 * that do not parse, so a damaged record only means less is remembered. Changes stay in memory
 * until save() is called. The hash and the fingerprint tie a record to what is on disk.
 */
#include "check/kept_copies.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "host/update_service_api.h"
#include "platform/file_io.h"
#include "trust/sha256.h"
#include "trust/statement.h"
#include "zko/files.h"

namespace {

// The most bytes either record may have: a few lines, far below.
constexpr size_t kMaxRecordBytes = 64 * 1024;

// A missing file and one above the limit both read as empty. Reading stops with the first block
// that passes the limit, so a huge file is not taken into memory; one of exactly 64 KiB is still
// accepted.
std::string readSmallFile(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return text;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
           text.size() <= kMaxRecordBytes)
        text.append(buffer, count);
    std::fclose(file);
    return text.size() > kMaxRecordBytes ? std::string() : text;
}

// Splits at each tab and keeps empty fields, so that a missing entity tag does not shift the date:
// "a", tab, tab, "b" gives three fields, the middle one empty.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

// A value that a line of the record can hold.
bool plain(const std::string& value) {
    return value.find_first_of("\t\r\n") == std::string::npos;
}

}  // namespace

void KeptCopies::load(const std::string& workingDirectory) {
    copies_.clear();
    std::istringstream lines(readSmallFile(zko::composeFullFileName(workingDirectory, kFileName)));
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = fields(line);
        zktrust::Sha256Digest digest{};
        if (f.size() != 5 || f[0].empty() || !zktrust::parseSha256Hex(f[1], digest))
            continue;  // not a line of this record: as if nothing were kept of it
        // The line has the hash before the URL, the struct the URL before the hash. Of two lines
        // for the same file the later one wins.
        copies_[f[0]] = {f[2], f[1], f[3], f[4]};
    }
}

bool KeptCopies::save(const std::string& workingDirectory, std::string* error) const {
    std::string text;
    for (const auto& [file, copy] : copies_) {
        // A tab or line break inside a value would shift the fields or split the line when read
        // back. Such an entry is left out and the save still succeeds; the file is then simply not
        // known to the next check.
        if (!plain(file) || !plain(copy.url) || !plain(copy.entityTag) || !plain(copy.lastModified))
            continue;
        text += file + "\t" + copy.sha256 + "\t" + copy.url + "\t" + copy.entityTag + "\t" +
                copy.lastModified + "\n";
    }
    if (zkplatform::writeFileAtomically(zko::composeFullFileName(workingDirectory, kFileName),
                                        text))
        return true;
    if (error)
        *error = zkplatform::lastFileError();
    return false;
}

// An empty url matches any entry, which the extraction stamps need, as their url field holds a
// fingerprint. The pointer leads into the map and must not be used after drop() of that file.
const KeptCopies::Copy* KeptCopies::find(const std::string& file, const std::string& url) const {
    auto found = copies_.find(file);
    if (found == copies_.end() || (!url.empty() && found->second.url != url))
        return nullptr;
    return &found->second;
}

void KeptCopies::put(const std::string& file, Copy copy) {
    copies_[file] = std::move(copy);
}

void KeptCopies::drop(const std::string& file) {
    copies_.erase(file);
}

// An empty hash never holds, and neither does a file that cannot be read.
bool KeptCopies::holds(const std::string& path, const std::string& sha256) {
    zktrust::Sha256Digest digest{};
    long long size = 0;
    return !sha256.empty() && zktrust::sha256File(path, digest, size) &&
           zktrust::toHex(digest) == sha256;
}

// A hash over the type, mode, size and modification time of the path and, for a directory, of
// everything below it. File contents are not read, so a change that leaves all of these as they
// were goes unnoticed. Empty when the path is missing or the walk fails.
std::string KeptCopies::fingerprint(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::exists(status))
        return std::string();
    std::vector<std::string> entries;
    auto describe = [](const fs::path& entry, const std::string& name) {
#ifdef _WIN32
        // No links there, and the runtime's stat has whole seconds: the file system's own time.
        struct stat st;
        std::error_code timeError;
        const auto written = fs::last_write_time(entry, timeError);
        if (::stat(entry.string().c_str(), &st) != 0 || timeError)
            return name + "\t?";
        return name + "\t" + std::to_string(st.st_mode) + "\t" + std::to_string(st.st_size) + "\t" +
               std::to_string(written.time_since_epoch().count());
#else
        struct stat st;
        // lstat describes a link itself, not its target. An entry that cannot be examined is
        // marked "?" and does not end the walk.
        if (::lstat(entry.c_str(), &st) != 0)
            return name + "\t?";
        return name + "\t" + std::to_string(st.st_mode) + "\t" + std::to_string(st.st_size) + "\t" +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
#endif
    };
    entries.push_back(describe(path, "."));
    if (fs::is_directory(status)) {
        // The iterator does not descend into linked directories by default. Names are taken
        // relative to the root, so the place of the working directory does not enter the hash.
        for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
             it.increment(error))
            entries.push_back(describe(it->path(), fs::relative(it->path(), path).string()));
        if (error)
            return std::string();
    }
    // Directory order is unspecified; without sorting, the same tree could give different hashes.
    std::sort(entries.begin(), entries.end());
    zktrust::Sha256 digest;
    for (const std::string& entry : entries) {
        digest.update(entry.data(), entry.size());
        digest.update("\n", 1);
    }
    return zktrust::toHex(digest.finish());
}

// Keeps only times still ahead and at most kMaxDelaySeconds away. A clock set far back therefore
// drops a stored time instead of blocking the server for longer than the cap.
void RetryTimes::load(const std::string& workingDirectory, int64_t now) {
    times_.clear();
    std::istringstream lines(
        readSmallFile(zko::composeFullFileName(workingDirectory, zko::kRetryAfterFileName)));
    std::string line;
    while (std::getline(lines, line)) {
        // "<time, ISO 8601> <url>"
        const size_t blank = line.find(' ');
        int64_t time = 0;
        if (blank == std::string::npos || !zktrust::parseUtcTime(line.substr(0, blank), time))
            continue;
        // A time further ahead than any server may ask for was not written by this check.
        if (time > now && time <= now + kMaxDelaySeconds)
            times_[line.substr(blank + 1)] = time;
    }
}

bool RetryTimes::save(const std::string& workingDirectory, std::string* error) const {
    const std::string path = zko::composeFullFileName(workingDirectory, zko::kRetryAfterFileName);
    if (times_.empty()) {
        // With no times left the file is removed; one that was not there counts as success.
        if (std::remove(path.c_str()) == 0 || errno == ENOENT)
            return true;
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    std::string text;
    for (const auto& [url, time] : times_) {
        // The URL runs from the first blank to the end of the line, so a line break in it would
        // spoil the record; such an entry is skipped.
        if (plain(url))
            text += zktrust::formatUtcTime(time) + " " + url + "\n";
    }
    if (zkplatform::writeFileAtomically(path, text))
        return true;
    if (error)
        *error = zkplatform::lastFileError();
    return false;
}

int64_t RetryTimes::until(const std::string& url) const {
    auto found = times_.find(url);
    return found == times_.end() ? 0 : found->second;
}
