#include "update/partial_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/file_io.h"
#include "platform/http_input_stream.h"
#include "trust/sha256.h"

namespace {

// FNV-1a, 64 bits: names the files of one URL.
std::string urlKey(const std::string& url) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : url) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool readSmall(const std::string& path, std::string* content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buffer)
        return false;
    content->assign(buffer, static_cast<size_t>(n));
    return true;
}

// Replaces the record at once (temporary file, then rename); plain system calls.
bool writeRecord(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = zkplatform::writeAll(fd, content.data(), content.size());
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The SHA-256 of the file's content (hex) and its size; empty when it cannot be read.
std::string contentHash(const std::string& path, long long* size) {
    zktrust::Sha256Digest digest{};
    if (!zktrust::sha256File(path, digest, *size))
        return std::string();
    return zktrust::toHex(digest);
}

}  // namespace

PartialDownload::PartialDownload(const std::string& localFile, const std::string& url)
    : localFile_(localFile), url_(url) {
    const size_t slash = localFile.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : localFile.substr(0, slash);
    const std::string stem = directory + "/resume-" + urlKey(url);
    data_ = stem + ".part";
    record_ = stem + ".info";

    // A record's temporary file is never used: the record it was to replace is still there.
    ::unlink((record_ + ".tmp").c_str());
    // The record: the URL, the validator, the entity's length, then the size and SHA-256 of the
    // .part file it was written for, one per line. Only a pair that agrees is continued; anything
    // else a killed attempt or a power cut may leave (a .part without its record, a record
    // without its .part, a record of the attempt before, a .part whose bytes did not all reach the
    // disk) is removed.
    std::string record;
    std::vector<std::string> fields;
    if (readSmall(record_, &record)) {
        for (size_t start = 0, end; (end = record.find('\n', start)) != std::string::npos;
             start = end + 1)
            fields.push_back(record.substr(start, end - start));
    }
    struct stat info {};
    const bool part = ::lstat(data_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    bool usable = part && fields.size() == 5 && fields[0] == url && !fields[1].empty() &&
                  info.st_size > 0 && std::to_string(info.st_size) == fields[3];
    if (usable) {
        const long long length = std::atoll(fields[2].c_str());
        // Only a proper beginning of a known entity is continued.
        long long size = 0;
        usable = (length <= 0 || info.st_size < length) && contentHash(data_, &size) == fields[4] &&
                 size == info.st_size;
    }
    if (!usable) {
        if (part || ::access(record_.c_str(), F_OK) == 0)
            discardKept();
        return;
    }
    offset_ = info.st_size;
    validator_ = fields[1];
}

void PartialDownload::discardKept() {
    ::unlink(data_.c_str());
    ::unlink(record_.c_str());
}

int PartialDownload::openFor(const zkplatform::HttpInputStream& input) {
    const bool continued = input.bodyOffset() > 0 && input.bodyOffset() == offset_;
    // The kept bytes become the beginning of the local file; anything else starts it anew.
    if (continued && ::rename(data_.c_str(), localFile_.c_str()) != 0)
        return -1;
    if (!continued)
        ::unlink(data_.c_str());
    const int fd =
        ::open(localFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (continued ? 0 : O_TRUNC), 0644);
    if (fd < 0)
        return -1;
    opened_ = true;
    if (continued && ::lseek(fd, offset_, SEEK_SET) != offset_) {
        ::close(fd);
        return -1;
    }
    resumable_ = !input.validator().empty();
    if (!resumable_) {
        ::unlink(record_.c_str());
        return fd;
    }
    // The record of the kept bytes no longer fits once they are the local file's: keep()
    // writes it anew for what it sets aside.
    ::unlink(record_.c_str());
    validatorReceived_ = input.validator();
    lengthReceived_ = input.entityLength();
    return fd;
}

void PartialDownload::complete() {
    ::unlink(record_.c_str());
}

void PartialDownload::discard() {
    ::unlink(record_.c_str());
}

void PartialDownload::keep() {
    if (!opened_)
        return;
    // Only a plain file of the download's own is set aside (the local file may be anything a
    // test or the user put there: a link to a device, say).
    struct stat info {};
    if (!resumable_ || ::lstat(localFile_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size <= 0) {
        ::unlink(record_.c_str());
        return;
    }
    // The bytes first, then their record, which names their size and hash: a kill between the
    // two leaves a .part without a record, which the next attempt removes.
    long long size = 0;
    const std::string hash = contentHash(localFile_, &size);
    if (hash.empty() || size != info.st_size || ::rename(localFile_.c_str(), data_.c_str()) != 0) {
        ::unlink(record_.c_str());
        return;
    }
    const std::string record = url_ + "\n" + validatorReceived_ + "\n" +
                               std::to_string(lengthReceived_) + "\n" + std::to_string(size) +
                               "\n" + hash + "\n";
    if (!writeRecord(record_, record))
        discardKept();
}
