#include "update/partial_download.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/file_io.h"
#include "platform/http_stream.h"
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

// Feeds the first `size` bytes of the file into `hash`; false when it holds fewer.
bool hashBeginning(const std::string& path, int64_t size, zktrust::Sha256& hash) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> buffer(256 * 1024);
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(
            fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(size - done, buffer.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        hash.update(buffer.data(), static_cast<size_t>(n));
        done += n;
    }
    ::close(fd);
    return done == size;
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
    // beginning of the .part file that it vouches for, one per line. Only a .part that holds at
    // least those bytes, and those bytes with that hash, is continued (from there: what a
    // killed attempt wrote after its last checkpoint is written over); anything else a killed
    // attempt or a power cut may leave (a .part without its record, a record without its .part, a
    // .part shorter than its record or whose bytes did not all reach the disk, a record of another
    // URL or of an earlier format) is removed.
    std::string record;
    std::vector<std::string> fields;
    if (readSmall(record_, &record)) {
        for (size_t start = 0, end; (end = record.find('\n', start)) != std::string::npos;
             start = end + 1)
            fields.push_back(record.substr(start, end - start));
    }
    struct stat info {};
    const bool part = ::lstat(data_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    long long vouched = 0;
    bool usable = part && fields.size() == 5 && fields[0] == url && !fields[1].empty() &&
                  !fields[3].empty() &&
                  fields[3].find_first_not_of("0123456789") == std::string::npos;
    if (usable) {
        vouched = std::atoll(fields[3].c_str());
        const long long length = std::atoll(fields[2].c_str());
        // Only a proper beginning of a known entity is continued.
        usable = vouched > 0 && info.st_size >= vouched && (length <= 0 || vouched < length) &&
                 hashBeginning(data_, vouched, hash_) &&
                 zktrust::toHex(hash_.current()) == fields[4];
    }
    if (!usable) {
        hash_.finish();  // starts again
        if (part || ::access(record_.c_str(), F_OK) == 0)
            discardKept();
        return;
    }
    // The local file of the killed attempt is still a name of it: never written again through
    // that name (a later download of that number empties its file).
    zkplatform::removeOtherNamesOf(data_);
    offset_ = vouched;
    validator_ = fields[1];
}

void PartialDownload::discardKept() {
    ::unlink(record_.c_str());
    ::unlink(data_.c_str());
}

bool PartialDownload::writeRecordFor(int64_t size, const zktrust::Sha256Digest& digest) {
    const std::string record = url_ + "\n" + validatorReceived_ + "\n" +
                               std::to_string(lengthReceived_) + "\n" + std::to_string(size) +
                               "\n" + zktrust::toHex(digest) + "\n";
    return writeRecord(record_, record);
}

int PartialDownload::openFor(const zkplatform::HttpStream& input, bool hashed) {
    const bool continued = input.bodyOffset() > 0 && input.bodyOffset() == offset_;
    if (continued) {
        // The kept bytes become the beginning of the local file, which stays a second name of
        // the .part (their record stays true); without hard links the .part becomes the local
        // file.
        ::unlink(localFile_.c_str());
        linked_ = ::link(data_.c_str(), localFile_.c_str()) == 0;
        if (!linked_) {
            if (::rename(data_.c_str(), localFile_.c_str()) != 0)
                return -1;
            ::unlink(record_.c_str());
        }
    } else {
        discardKept();
        hash_.finish();  // starts again
        // A file that has another name is never emptied through this one.
        struct stat info {};
        if (::lstat(localFile_.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1)
            ::unlink(localFile_.c_str());
    }
    const int fd =
        ::open(localFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (continued ? 0 : O_TRUNC), 0644);
    if (fd < 0)
        return -1;
    opened_ = true;
    if (continued && ::lseek(fd, offset_, SEEK_SET) != offset_) {
        ::close(fd);
        return -1;
    }
    written_ = continued ? offset_ : 0;
    vouched_ = linked_ ? offset_ : 0;
    // A continued answer is the entity the validator names (If-Range), also when it repeats no
    // validator.
    validatorReceived_ = input.validator().empty() && continued ? validator_ : input.validator();
    resumable_ = !validatorReceived_.empty();
    lengthReceived_ = input.entityLength();
    hashing_ = hashed || resumable_;
    if (!resumable_) {
        discardKept();
        linked_ = false;
        return fd;
    }
    // Checkpoints only of a plain file of the download's own (the local file may be anything a
    // test or the user put there: a link to a device, say).
    struct stat opened {};
    struct stat named {};
    ownFile_ = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
               ::lstat(localFile_.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
               named.st_dev == opened.st_dev;
    checkpoints_ = ownFile_;
    checkpointBytes_ = kMaxCheckpointBytes;
    if (lengthReceived_ > 0)
        checkpointBytes_ =
            std::max(kMinCheckpointBytes, std::min(kMaxCheckpointBytes, lengthReceived_ / 64));
    lastCheckpoint_ = std::chrono::steady_clock::now();
    return fd;
}

void PartialDownload::wrote(const char* data, size_t count) {
    if (hashing_ && resumable_ && count > 0 && lengthReceived_ > 1 &&
        written_ + static_cast<int64_t>(count) == lengthReceived_) {
        // The last byte: complete() vouches for all bytes but it.
        hash_.update(data, count - 1);
        allButLast_ = hash_.current();
        hash_.update(data + count - 1, 1);
        haveAllButLast_ = true;
    } else if (hashing_) {
        hash_.update(data, count);
    }
    written_ += static_cast<int64_t>(count);
    if (!checkpoints_ || written_ <= vouched_ ||
        (lengthReceived_ > 0 && written_ >= lengthReceived_))
        return;
    const auto now = std::chrono::steady_clock::now();
    if (written_ - vouched_ >= checkpointBytes_ || now - lastCheckpoint_ >= kCheckpointInterval) {
        lastCheckpoint_ = now;
        checkpoint();
    }
}

void PartialDownload::checkpoint() {
    // The .part first, then the record that vouches for what the file holds now: killed between
    // the two, a .part without a record is left (removed by the next attempt); killed after a
    // later write, the file holds more than the record vouches for (continued from what it vouches
    // for).
    if (!linkPart())
        return;
    if (writeRecordFor(written_, hash_.current()))
        vouched_ = written_;
}

bool PartialDownload::linkPart() {
    if (linked_)
        return true;
    if (::link(localFile_.c_str(), data_.c_str()) != 0 &&
        !(errno == EEXIST && ::unlink(data_.c_str()) == 0 &&
          ::link(localFile_.c_str(), data_.c_str()) == 0)) {
        checkpoints_ = false;  // no hard links here: kept by keep() only
        return false;
    }
    linked_ = true;
    return true;
}

void PartialDownload::complete() {
    // The whole entity stays kept until the run that needs it has committed (a kill while it is
    // unpacked or installed would otherwise lose all of it): the record vouches for all bytes
    // but the last, so the next attempt asks for one byte, which also checks the validator.
    // A download too short for a checkpoint is linked now.
    if (haveAllButLast_ && written_ == lengthReceived_ &&
        (linked_ || (checkpoints_ && linkPart())) &&
        writeRecordFor(lengthReceived_ - 1, allButLast_))
        return;
    discard();
}

void PartialDownload::discard() {
    ::unlink(record_.c_str());
    if (linked_)
        ::unlink(data_.c_str());
}

int PartialDownload::forgetCompleted(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> records;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("resume-", 0) == 0 && name.size() > 12 &&
            name.compare(name.size() - 5, 5, ".info") == 0)
            records.push_back(directory + "/" + name);
    }
    ::closedir(dir);
    int forgotten = 0;
    for (const std::string& path : records) {
        std::string record;
        std::vector<std::string> fields;
        if (readSmall(path, &record)) {
            for (size_t start = 0, end; (end = record.find('\n', start)) != std::string::npos;
                 start = end + 1)
                fields.push_back(record.substr(start, end - start));
        }
        // A record of a whole entity vouches for all of it but its last byte.
        if (fields.size() != 5 || std::atoll(fields[2].c_str()) <= 1 ||
            std::atoll(fields[3].c_str()) != std::atoll(fields[2].c_str()) - 1)
            continue;
        ::unlink(path.c_str());
        ::unlink((path.substr(0, path.size() - 5) + ".part").c_str());
        ++forgotten;
    }
    return forgotten;
}

void PartialDownload::keep() {
    if (!opened_)
        return;
    if (!resumable_ || written_ <= 0) {
        discardKept();
        return;
    }
    if (linked_) {
        // The record of everything received, then the local file's name goes: the .part stays.
        // A record that cannot be written leaves the last checkpoint's, true as well.
        if (!writeRecordFor(written_, hash_.current()) && vouched_ == 0)
            ::unlink(data_.c_str());
        ::unlink(localFile_.c_str());
        return;
    }
    // Only a plain file of the download's own is set aside.
    struct stat info {};
    if (!ownFile_ || ::lstat(localFile_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != written_) {
        ::unlink(record_.c_str());
        return;
    }
    // The bytes first, then their record, which names their size and hash: a kill between the
    // two leaves a .part without a record, which the next attempt removes.
    if (::rename(localFile_.c_str(), data_.c_str()) != 0) {
        ::unlink(record_.c_str());
        return;
    }
    if (!writeRecordFor(written_, hash_.current()))
        discardKept();
}
