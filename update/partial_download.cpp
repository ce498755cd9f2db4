#include "update/partial_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/file_io.h"
#include "platform/http_input_stream.h"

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

}  // namespace

PartialDownload::PartialDownload(const std::string& localFile, const std::string& url)
    : localFile_(localFile), url_(url) {
    const size_t slash = localFile.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : localFile.substr(0, slash);
    const std::string stem = directory + "/resume-" + urlKey(url);
    data_ = stem + ".part";
    record_ = stem + ".info";

    // The record: the URL, the validator and the entity's length, one per line.
    std::string record;
    struct stat info {};
    if (!readSmall(record_, &record) || ::stat(data_.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const size_t first = record.find('\n');
    const size_t second = first == std::string::npos ? first : record.find('\n', first + 1);
    const size_t third = second == std::string::npos ? second : record.find('\n', second + 1);
    if (third == std::string::npos || record.substr(0, first) != url)
        return;
    const std::string validator = record.substr(first + 1, second - first - 1);
    const long long length = std::atoll(record.substr(second + 1, third - second - 1).c_str());
    // Only a proper beginning of a known entity is continued.
    if (validator.empty() || info.st_size <= 0 || (length > 0 && info.st_size >= length))
        return;
    offset_ = info.st_size;
    validator_ = validator;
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
    const std::string record =
        url_ + "\n" + input.validator() + "\n" + std::to_string(input.entityLength()) + "\n";
    if (!continued || input.validator() != validator_)
        resumable_ = writeRecord(record_, record);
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
    if (resumable_ && ::lstat(localFile_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size > 0 && ::rename(localFile_.c_str(), data_.c_str()) == 0)
        return;
    ::unlink(record_.c_str());
}
