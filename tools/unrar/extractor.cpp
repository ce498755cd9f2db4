#include "extractor.h"

#ifdef _WIN32
#include "platform/posix_at_windows.h"
#define closeDirectory closeAny
#else
#define closeDirectory ::close
#endif

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "archive_index.h"
#include "crc32.h"
#include "entry_path.h"
#include "message_text.h"

namespace zkunrar {
namespace {

// None: not made by this run (yet), or its extraction failed.
enum class Kind { None, Regular, Directory, Symlink, HardLink };

// Creates `path` and its missing parents.
bool makeDirectories(const std::string& path) {
    std::string prefix;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        prefix = path.substr(0, pos);
        if (prefix.empty())
            continue;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The exit code of an entry that cannot be created for the system's reason `error`: a full or
// read-only file system, a quota or an I/O error is a write error (5), as when the data cannot be
// written; anything else refused the entry (9).
int createErrorCode(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EIO:
        case EFBIG:
            return kWriteError;
        default:
            return kCreateError;
    }
}

std::string errorText(struct archive* a) {
    const char* text = archive_error_string(a);
    std::string result = text ? text : "unknown error";
    // Some of libarchive's messages end with a line break of their own.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

// The writer's message with the system's reason, which libarchive leaves out of some ("Can't
// create 'x'").
std::string writerErrorText(struct archive* a) {
    std::string text = errorText(a);
    const int error = archive_errno(a);
    if (error > 0) {
        const std::string reason = std::strerror(error);
        if (text.find(reason) == std::string::npos)
            text += ": " + reason;
    }
    return text;
}

// libarchive's reads of the archive start small after each jump over a large entry (only the
// next header is wanted when the tool copies the data itself) and double while it reads on, up
// to kMaxRead.
constexpr size_t kFirstRead = 16 * 1024;
constexpr size_t kMaxRead = 1024 * 1024;
// The tool's own copies go in pieces of this size.
constexpr size_t kCopyBlock = 256 * 1024;

// Writes all of `data` at the file's offset; false with errno set when the file system refuses.
bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The directories leading to the file being written, held open from the destination down:
// each was opened without following a symbolic link, so a file created through the last one
// lands in the destination whatever links lie on disk. Entries come grouped by directory, so
// most files reuse the directories of the previous one and cost a single open.
class DirectoryChain {
public:
    DirectoryChain() = default;
    DirectoryChain(const DirectoryChain&) = delete;
    DirectoryChain& operator=(const DirectoryChain&) = delete;
    ~DirectoryChain() {
        clear();
        if (base_ >= 0)
            closeDirectory(base_);
    }

    // Takes the destination (the current directory). False with errno set when it cannot.
    bool start() {
        base_ = ::openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        return base_ >= 0;
    }
    // Forgets the open directories: the disk writer is about to change the tree.
    void clear() {
        for (int fd : fds_)
            closeDirectory(fd);
        fds_.clear();
        names_.clear();
    }
    // The directory `parent` (a clean relative path, "" for the destination), its missing parts
    // made as the disk writer makes them (mode 0777 less the umask). -1 with `problem` set when
    // a part is a symbolic link or not a directory, or cannot be made (errno then says why).
    int open(const std::string& parent, std::string& problem);

private:
    int base_ = -1;
    std::vector<std::string> names_;  // the parts of the path held open
    std::vector<int> fds_;            // fds_[i] is the directory names_[0] / ... / names_[i]
};

int DirectoryChain::open(const std::string& parent, std::string& problem) {
    size_t kept = 0;  // parts shared with the chain held open
    size_t start = 0;
    std::vector<std::string> parts;
    while (start < parent.size()) {
        size_t end = parent.find('/', start);
        if (end == std::string::npos)
            end = parent.size();
        parts.push_back(parent.substr(start, end - start));
        start = end + 1;
    }
    while (kept < parts.size() && kept < names_.size() && parts[kept] == names_[kept])
        ++kept;
    while (fds_.size() > kept) {
        closeDirectory(fds_.back());
        fds_.pop_back();
        names_.pop_back();
    }
    for (size_t i = kept; i < parts.size(); ++i) {
        const int at = fds_.empty() ? base_ : fds_.back();
        const char* part = parts[i].c_str();
        constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at, part, kFlags);
        if (fd < 0 && errno == ENOENT && (::mkdirat(at, part, 0777) == 0 || errno == EEXIST))
            fd = ::openat(at, part, kFlags);
        if (fd < 0) {
            const int error = errno;
            std::string path;
            for (size_t j = 0; j <= i; ++j)
                path += (j ? "/" : "") + parts[j];
            struct stat st {};
            if ((error == ENOTDIR || error == ELOOP) &&
                ::fstatat(at, part, &st, AT_SYMLINK_NOFOLLOW) == 0)
                problem = S_ISLNK(st.st_mode) ? "Cannot extract through symlink " + path
                                              : path + " is not a directory";
            else
                problem = path + ": " + std::strerror(error);
            errno = error;  // for the caller's exit code
            return -1;
        }
        fds_.push_back(fd);
        names_.push_back(parts[i]);
    }
    return fds_.empty() ? base_ : fds_.back();
}

// The entries this run made, by clean path: hard links may only point to files among them.
// Most archives hold no hard link, so the entries are listed in archive order, one cheap record
// each, and the hash index is made from the list when the first hard link asks; from then on
// the index is kept instead. A path's last record decides, as it would in the index.
class MadeEntries {
public:
    // Records `path` as not made (yet). The slot takes the entry's kind once it is made; it
    // stays valid until the next call of a member.
    Kind& start(const std::string& path) {
        if (indexed_) {
            Kind& slot = index_[path];
            slot = Kind::None;
            return slot;
        }
        list_.emplace_back(path, Kind::None);
        return list_.back().second;
    }
    void set(const std::string& path, Kind kind) { start(path) = kind; }
    // What `path` is, Kind::None when this run did not make it.
    Kind find(const std::string& path) {
        if (!indexed_) {
            index_.reserve(list_.size());
            for (auto& [made, kind] : list_)
                index_[std::move(made)] = kind;
            list_.clear();
            list_.shrink_to_fit();
            indexed_ = true;
        }
        const auto it = index_.find(path);
        return it == index_.end() ? Kind::None : it->second;
    }

private:
    bool indexed_ = false;
    std::vector<std::pair<std::string, Kind>> list_;
    std::unordered_map<std::string, Kind> index_;
};

class Run {
public:
    Run(const Request& request, std::FILE* out, std::FILE* err)
        : request_(request), out_(out), err_(err) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        if (reader_)
            archive_read_free(reader_);
        if (writer_)
            archive_write_free(writer_);
        if (archiveFd_ >= 0)
            ::close(archiveFd_);
        if (savedCwd_ >= 0) {
            if (::fchdir(savedCwd_) != 0) {
                // Nothing left to do in this process that depends on the directory.
            }
            closeDirectory(savedCwd_);
        }
    }

    int execute();

private:
    void report(int code, const std::string& entry, const std::string& reason);
    bool openArchive();
    bool prepareDestination();
    // Handles the entry just read; false when reading cannot go on.
    bool handle(struct archive_entry* entry);
    // Reads the data of a regular file and, when `out` >= 0, writes it there. The bytes must
    // come to `declaredSize` (when >= 0; a hole may make up the rest when `endsInHole`) and,
    // when `crcOf` is given, match its CRC. False after reporting a failure; sets `fatal` when
    // the reader cannot go on.
    bool copyData(const std::string& name, int out, la_int64_t declaredSize, bool endsInHole,
                  const IndexedEntry* crcOf, bool& fatal);
    // The same for an entry whose data area is its content: read straight from the archive.
    bool copyDirect(const std::string& name, int out, const IndexedEntry& indexed, bool& fatal);
    // Creates the file of a regular entry with its mode, as the disk writer would (missing
    // directories made, no symbolic link followed, a file, link or empty directory in its place
    // replaced), and opens it for writing. -1 after reporting a failure.
    int createFile(struct archive_entry* entry, const std::string& name, const std::string& clean);
    // Gives the written file its times and closes it, checking each step.
    bool finishFile(int fd, struct archive_entry* entry, const std::string& name);
    // Removes the file createFile made last.
    void removeFile();
    bool writeFailed(const std::string& name, int error);
    // Extracts a hard link to `target` (a file extracted earlier) at `clean`, with its data when
    // it carries any. False when reading cannot go on.
    bool handleHardLink(struct archive_entry* entry, const std::string& name,
                        const std::string& clean, const std::string& target);
    // Makes `path` a hard link to `target` through the disk writer; false after reporting.
    bool writeLink(struct archive_entry* entry, const std::string& name, const std::string& path,
                   const std::string& target);

    // The last piece read for libarchive: the headers of the entry it has just returned
    // usually lie in it.
    ArchivePiece lastPiece() const { return {readBuffer_.data(), bufferOffset_, bufferBytes_}; }

    static la_ssize_t readCallback(struct archive*, void* self, const void** buffer);
    static la_int64_t skipCallback(struct archive*, void* self, la_int64_t request);
    static la_int64_t seekCallback(struct archive*, void* self, la_int64_t offset, int whence);

    const Request& request_;
    std::FILE* out_;
    std::FILE* err_;
    int code_ = kOk;
    struct archive* reader_ = nullptr;
    struct archive* writer_ = nullptr;
    int savedCwd_ = -1;
    int archiveFd_ = -1;
    std::vector<char> readBuffer_;
    size_t readSize_ = kFirstRead;
    uint64_t filePosition_ = 0;  // of archiveFd_
    uint64_t bufferOffset_ = 0;  // where in the archive the bytes of readBuffer_ lie
    size_t bufferBytes_ = 0;
    std::vector<char> copyBuffer_;
    mode_t umask_ = 022;
    std::string lastEntry_;
    DirectoryChain directories_;
    int fileDirectory_ = -1;  // the directory of the file createFile made last, and its name
    std::string fileName_;
    ArchiveIndex index_;
    size_t entryNumber_ = 0;  // entries read so far
    MadeEntries created_;
};

void Run::report(int code, const std::string& entry, const std::string& reason) {
    // Every part is shown on one line, whatever bytes the archive put into a name.
    const std::string archive = escapeControls(request_.archive);
    if (entry.empty())
        std::fprintf(err_, "unrar: %s: %s\n", archive.c_str(), escapeControls(reason).c_str());
    else
        std::fprintf(err_, "unrar: %s: %s: %s\n", archive.c_str(), displayName(entry).c_str(),
                     escapeControls(reason).c_str());
    std::fflush(err_);
    if (code_ == kOk || (code_ == kWarning && code != kWarning))
        code_ = code;
}

bool Run::openArchive() {
    reader_ = archive_read_new();
    if (!reader_) {
        report(kMemoryError, "", "out of memory");
        return false;
    }
    archive_read_support_format_all(reader_);
    // Compression filters, each only when libarchive has it built in: a filter it would run as
    // an external program (its answer is then ARCHIVE_WARN) is left out.
    using Enable = int (*)(struct archive*);
    for (Enable enable : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                          archive_read_support_filter_xz, archive_read_support_filter_lzma,
                          archive_read_support_filter_zstd}) {
        struct archive* probe = archive_read_new();
        const bool inProcess = probe && enable(probe) == ARCHIVE_OK;
        if (probe)
            archive_read_free(probe);
        if (inProcess)
            enable(reader_);
    }
    archiveFd_ = ::open(request_.archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (archiveFd_ < 0) {
        report(kOpenError, "", std::string("cannot open: ") + std::strerror(errno));
        return false;
    }
    ::posix_fadvise(archiveFd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st {};
    const bool seekable = ::fstat(archiveFd_, &st) == 0 && S_ISREG(st.st_mode);
    readBuffer_.resize(kMaxRead);
    archive_read_set_callback_data(reader_, this);
    archive_read_set_read_callback(reader_, readCallback);
    if (seekable) {
        archive_read_set_skip_callback(reader_, skipCallback);
        archive_read_set_seek_callback(reader_, seekCallback);
    }
    if (archive_read_open1(reader_) != ARCHIVE_OK) {
        report(kOpenError, "", "cannot open: " + errorText(reader_));
        return false;
    }
    if (seekable)
        index_ = ArchiveIndex(archiveFd_);
    return true;
}

la_ssize_t Run::readCallback(struct archive* a, void* data, const void** buffer) {
    auto* self = static_cast<Run*>(data);
    *buffer = self->readBuffer_.data();
    for (;;) {
        const ssize_t n = ::read(self->archiveFd_, self->readBuffer_.data(), self->readSize_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            self->bufferBytes_ = 0;
            archive_set_error(a, errno, "read error: %s", std::strerror(errno));
            return -1;
        }
        self->bufferOffset_ = self->filePosition_;
        self->bufferBytes_ = size_t(n);
        self->filePosition_ += uint64_t(n);
        self->readSize_ = std::min(kMaxRead, self->readSize_ * 2);
        return n;
    }
}

la_int64_t Run::skipCallback(struct archive*, void* data, la_int64_t request) {
    auto* self = static_cast<Run*>(data);
    const off_t to = ::lseek(self->archiveFd_, off_t(request), SEEK_CUR);
    if (to < 0)
        return 0;  // libarchive reads through instead
    self->filePosition_ = uint64_t(to);
    // After a jump over a large entry only the next header is wanted; over a small one (the
    // rest of an entry the last piece did not hold) the reads go on growing.
    if (uint64_t(request) >= kMaxRead)
        self->readSize_ = kFirstRead;
    return request;
}

la_int64_t Run::seekCallback(struct archive*, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<Run*>(data);
    self->readSize_ = kFirstRead;
    const off_t to = ::lseek(self->archiveFd_, offset, whence);
    if (to < 0)
        return ARCHIVE_FATAL;
    self->filePosition_ = uint64_t(to);
    return to;
}

bool Run::prepareDestination() {
    std::string destination = request_.destination.empty() ? "." : request_.destination;
    if (!makeDirectories(destination)) {
        const std::string reason = std::strerror(errno);
        report(kWriteError, "", "cannot create the destination " + destination + ": " + reason);
        return false;
    }
    savedCwd_ = ::openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::chdir(destination.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        report(kWriteError, "", "cannot enter the destination " + destination + ": " + reason);
        return false;
    }
    if (!directories_.start()) {
        const std::string reason = std::strerror(errno);
        report(kWriteError, "", "cannot enter the destination " + destination + ": " + reason);
        return false;
    }
    umask_ = ::umask(0);
    ::umask(umask_);
    writer_ = archive_write_disk_new();
    if (!writer_) {
        report(kMemoryError, "", "out of memory");
        return false;
    }
    // Modes are taken from the archive without set-id bits and with the umask applied; owners
    // are not restored. The secure flags refuse "..", absolute names and writing through links
    // already on disk, on top of the checks made here for every entry.
    archive_write_disk_set_options(writer_, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    return true;
}

bool Run::writeFailed(const std::string& name, int error) {
    report(kWriteError, name, std::string("write error: ") + std::strerror(error));
    return false;
}

bool Run::copyData(const std::string& name, int out, la_int64_t declaredSize, bool endsInHole,
                   const IndexedEntry* crcOf, bool& fatal) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t position = 0;  // end of the data so far; holes count as zeros
    uint32_t crc = 0;
    static const char zeros[4096] = {};
    for (;;) {
        const int r = archive_read_data_block(reader_, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN) {
            fatal = r == ARCHIVE_FATAL;
            report(kDataError, name, "data error: " + errorText(reader_));
            return false;
        }
        if (r == ARCHIVE_WARN)
            report(kWarning, name, "warning: " + errorText(reader_));
        if (offset < position) {
            report(kDataError, name, "data error: the data blocks overlap");
            return false;
        }
        if (crcOf)
            for (; position < offset;
                 position += std::min<la_int64_t>(sizeof zeros, offset - position))
                crc = zkrar::crc32Update(
                    crc, zeros, size_t(std::min<la_int64_t>(sizeof zeros, offset - position)));
        if (out >= 0 && offset != position && ::lseek(out, offset, SEEK_SET) < 0)
            return writeFailed(name, errno);
        if (crcOf)
            crc = zkrar::crc32Update(crc, block, size);
        position = offset + la_int64_t(size);
        if (declaredSize >= 0 && position > declaredSize) {
            report(kDataError, name, "data error: more data than the header gives");
            return false;
        }
        if (out >= 0 && !writeAll(out, block, size))
            return writeFailed(name, errno);
    }
    if (declaredSize >= 0 && position < declaredSize) {
        // Only a sparse file (tar) may end in a hole: it gets its size, without writing zeros.
        if (!endsInHole) {
            report(kDataError, name, "data error: the data ends before the size the header gives");
            return false;
        }
        if (out >= 0 && ::ftruncate(out, declaredSize) != 0)
            return writeFailed(name, errno);
    }
    if (crcOf && crcOf->hasCrc && crcOf->crc != crc) {
        report(kDataError, name, "data error: CRC mismatch, the data is corrupt");
        return false;
    }
    return true;
}

bool Run::copyDirect(const std::string& name, int out, const IndexedEntry& indexed, bool& fatal) {
    uint64_t at = indexed.dataOffset;
    uint64_t left = indexed.dataSize;
    uint32_t crc = 0;
    if (at >= bufferOffset_ && left <= bufferBytes_ && at - bufferOffset_ <= bufferBytes_ - left) {
        // The data is in the last piece read for libarchive (small files come many to a piece).
        const char* data = readBuffer_.data() + (at - bufferOffset_);
        crc = zkrar::crc32Update(crc, data, size_t(left));
        if (out >= 0 && !writeAll(out, data, size_t(left)))
            return writeFailed(name, errno);
        left = 0;
    }
    if (left > 0 && copyBuffer_.empty())
        copyBuffer_.resize(kCopyBlock);
    while (left > 0) {
        const ssize_t n = ::pread(archiveFd_, copyBuffer_.data(),
                                  size_t(std::min<uint64_t>(left, copyBuffer_.size())), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fatal = true;
            report(kDataError, name,
                   n == 0 ? "data error: the archive is truncated"
                          : std::string("data error: cannot read the archive: ") +
                                std::strerror(errno));
            return false;
        }
        crc = zkrar::crc32Update(crc, copyBuffer_.data(), size_t(n));
        if (out >= 0 && !writeAll(out, copyBuffer_.data(), size_t(n)))
            return writeFailed(name, errno);
        at += uint64_t(n);
        left -= uint64_t(n);
    }
    if (indexed.hasCrc && indexed.crc != crc) {
        report(kDataError, name, "data error: CRC mismatch, the data is corrupt");
        return false;
    }
    // libarchive goes on after the data area without reading it.
    if (archive_read_data_skip(reader_) < ARCHIVE_WARN) {
        fatal = true;
        report(kDataError, name, "data error: " + errorText(reader_));
        return false;
    }
    return true;
}

int Run::createFile(struct archive_entry* entry, const std::string& name,
                    const std::string& clean) {
    // The file is made here rather than by the disk writer, whose checks of the path cost two
    // opens and two stats for every file: the same checks, on directories held open.
    const size_t slash = clean.rfind('/');
    std::string problem;
    fileDirectory_ =
        directories_.open(slash == std::string::npos ? "" : clean.substr(0, slash), problem);
    if (fileDirectory_ < 0) {
        report(createErrorCode(errno), name, "cannot create: " + problem);
        return -1;
    }
    fileName_ = slash == std::string::npos ? clean : clean.substr(slash + 1);
    // Modes from the archive with the umask applied and without set-id bits; the owner is not
    // restored. Not O_TRUNC: a file in the way is removed instead (truncating makes ext4 write
    // the file back at its close, its guard for files replaced in place).
    const mode_t mode = archive_entry_perm(entry) & 0777 & ~umask_;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const char* file = fileName_.c_str();
    int fd = ::openat(fileDirectory_, file, kFlags, mode);
    if (fd < 0 && errno == EEXIST) {
        // What is in the way goes, as the disk writer does it: a file or a symbolic link (never
        // followed), or an empty directory.
        struct stat st {};
        if (::fstatat(fileDirectory_, file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            report(createErrorCode(error), name,
                   std::string("cannot create: ") + std::strerror(error));
            return -1;
        }
        if (::unlinkat(fileDirectory_, file, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            report(S_ISDIR(st.st_mode) ? kCreateError : createErrorCode(errno), name,
                   S_ISDIR(st.st_mode)
                       ? "cannot create: Can't replace existing directory with non-directory"
                       : std::string("cannot create: ") + std::strerror(errno));
            return -1;
        }
        fd = ::openat(fileDirectory_, file, kFlags, mode);
    }
    if (fd < 0) {
        const int error = errno;
        report(createErrorCode(error), name, std::string("cannot create: ") + std::strerror(error));
        return -1;
    }
    return fd;
}

void Run::removeFile() {
    ::unlinkat(fileDirectory_, fileName_.c_str(), 0);
}

bool Run::finishFile(int fd, struct archive_entry* entry, const std::string& name) {
    // A time that cannot be set is a warning, as it is for the disk writer.
    const bool hasMtime = archive_entry_mtime_is_set(entry) != 0;
    const bool hasAtime = archive_entry_atime_is_set(entry) != 0;
    if (hasMtime || hasAtime) {
        struct timespec times[2];
        times[0].tv_sec = hasAtime ? archive_entry_atime(entry) : 0;
        times[0].tv_nsec = hasAtime ? archive_entry_atime_nsec(entry) : UTIME_NOW;
        times[1].tv_sec = hasMtime ? archive_entry_mtime(entry) : 0;
        times[1].tv_nsec = hasMtime ? archive_entry_mtime_nsec(entry) : UTIME_NOW;
        if (::futimens(fd, times) != 0)
            report(kWarning, name,
                   std::string("warning: cannot set the time: ") + std::strerror(errno));
    }
    // The close is where some file systems (NFS, quotas) report that the data did not fit.
    return ::close(fd) == 0 || writeFailed(name, errno);
}

bool Run::handle(struct archive_entry* entry) {
    // libarchive composes decomposed Unicode names (NFC) when it turns them into the locale's
    // form; the RAR 5 reader keeps the archive's UTF-8 bytes beside it, and those are used.
    const bool keepsUtf8 = archive_format(reader_) == ARCHIVE_FORMAT_RAR_V5;
    const char* rawName = keepsUtf8 ? archive_entry_pathname_utf8(entry) : nullptr;
    if (!rawName)
        rawName = archive_entry_pathname(entry);
    if (!rawName)
        rawName = archive_entry_pathname_utf8(entry);
    const std::string name = rawName ? rawName : "";
    lastEntry_ = name;

    Kind kind;
    const char* hardlink = keepsUtf8 ? archive_entry_hardlink_utf8(entry) : nullptr;
    if (!hardlink)
        hardlink = archive_entry_hardlink(entry);
    const char* symlink = keepsUtf8 ? archive_entry_symlink_utf8(entry) : nullptr;
    if (!symlink)
        symlink = archive_entry_symlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink)
        kind = Kind::HardLink;
    else if (type == AE_IFREG)
        kind = Kind::Regular;
    else if (type == AE_IFDIR)
        kind = Kind::Directory;
    else if (type == AE_IFLNK)
        kind = Kind::Symlink;
    else {
        // libarchive's RAR 4 reader takes a second header of a name it has just read (a file
        // again, or a file after a directory) for the rest of a split file and returns an entry
        // without name or type.
        const IndexedEntry* indexed = index_.entry(entryNumber_ - 1, lastPiece());
        if (name.empty() && indexed && !indexed->name.empty() &&
            std::any_of(index_.entries().begin(), index_.entries().begin() + long(entryNumber_ - 1),
                        [&](const IndexedEntry& e) { return e.name == indexed->name; })) {
            report(kFatal, indexed->name,
                   "unsupported: a second entry of the same name in a RAR 4 archive");
            return true;
        }
        report(kFatal, name.empty() ? "(unnamed entry)" : name,
               "unsupported entry type (device, pipe or socket)");
        return true;
    }

    if (request_.command == Command::List) {
        const char tag = kind == Kind::Directory ? 'd' : kind == Kind::Symlink ? 'l' : '-';
        std::fprintf(out_, "%c %12lld  %s", tag, static_cast<long long>(archive_entry_size(entry)),
                     displayName(name).c_str());
        if (kind == Kind::Symlink && symlink)
            std::fprintf(out_, " -> %s", displayName(symlink).c_str());
        if (kind == Kind::HardLink)
            std::fprintf(out_, " link to %s", displayName(hardlink).c_str());
        std::fputc('\n', out_);
        return true;
    }

    // The entry's own headers, read by the index; their names must agree.
    const IndexedEntry* indexed = index_.entry(entryNumber_ - 1, lastPiece());
    if (indexed && !indexed->name.empty()) {
        const char* utf8Name = archive_entry_pathname_utf8(entry);
        std::string mine = indexed->name, theirs = utf8Name ? utf8Name : "";
        std::replace(mine.begin(), mine.end(), '\\', '/');
        std::replace(theirs.begin(), theirs.end(), '\\', '/');
        if (mine != theirs) {
            report(kDataError, name, "damaged header: the entry's data cannot be checked");
            return false;
        }
    }
    if (archive_entry_is_data_encrypted(entry) || archive_entry_is_metadata_encrypted(entry) ||
        (indexed && indexed->encrypted)) {
        report(kFatal, name, "encrypted entries are not supported");
        return true;
    }

    std::string clean;
    if (!rawName) {
        report(kCreateError, "(unnamed entry)", "refused: the name cannot be read");
        return true;
    }
    if (const char* problem = cleanEntryPath(name, clean)) {
        report(kCreateError, name, std::string("refused: the name ") + problem);
        return true;
    }
    if (clean.empty()) {
        if (kind == Kind::Directory)
            return true;  // the destination itself, such as "./"
        report(kCreateError, name, "refused: the name is empty");
        return true;
    }
    if (kind == Kind::Symlink) {
        const char* target = symlink;
        std::string cleanTarget;
        if (const char* problem = checkSymlinkTarget(clean, target ? target : "", cleanTarget)) {
            report(kCreateError, name, std::string("refused: the link ") + problem);
            return true;
        }
        archive_entry_set_symlink(entry, cleanTarget.c_str());
    }
    std::string hardlinkTarget;
    if (kind == Kind::HardLink) {
        std::string cleanTarget;
        const Kind made = cleanEntryPath(hardlink, cleanTarget) == nullptr
                              ? created_.find(cleanTarget)
                              : Kind::None;
        if (made != Kind::Regular && made != Kind::HardLink) {
            report(kCreateError, name,
                   "refused: the hard link's target " + displayName(hardlink) +
                       " is not a file extracted from this archive");
            return true;
        }
        archive_entry_set_hardlink(entry, cleanTarget.c_str());
        hardlinkTarget = cleanTarget;
    }
    archive_entry_set_pathname(entry, clean.c_str());

    const bool extract = request_.command == Command::Extract;
    if (extract && !request_.overwrite && kind != Kind::Directory) {
        struct stat st {};
        if (::lstat(clean.c_str(), &st) == 0) {
            std::fprintf(out_, "Skipping    %s (exists)\n", displayName(name).c_str());
            return true;
        }
    }
    std::fprintf(out_, "%s  %s\n", extract ? "Extracting" : "Testing   ",
                 displayName(name).c_str());

    // Not made until the entry succeeds.
    Kind& made = created_.start(clean);
    if (kind == Kind::HardLink)
        return handleHardLink(entry, name, clean, hardlinkTarget);
    bool fatal = false;
    bool ok = true;
    if (kind == Kind::Regular) {
        // The size in the header is the file's size: a stored entry holds exactly that many
        // bytes, and the data read must come to it.
        if (indexed && indexed->stored && indexed->sizeKnown &&
            indexed->unpackedSize != indexed->dataSize) {
            report(kDataError, name,
                   "data error: the stored data does not have the size the header gives");
            return true;
        }
        const int out = extract ? createFile(entry, name, clean) : -1;
        if (extract && out < 0)
            return true;
        const la_int64_t declared =
            archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        if (indexed && indexed->direct && la_int64_t(indexed->dataSize) == declared) {
            ok = copyDirect(name, out, *indexed, fatal);
        } else {
            // libarchive checks the CRC of what it decompresses, not of stored data.
            const IndexedEntry* crcOf = indexed && indexed->stored ? indexed : nullptr;
            ok = copyData(name, out, declared, archive_entry_sparse_count(entry) > 0, crcOf, fatal);
        }
        if (out >= 0) {
            ok = finishFile(out, entry, name) && ok;
            // Nothing of a failed file stays behind.
            if (!ok)
                removeFile();
        }
        if (ok)
            made = kind;
        return !fatal;
    }

    // Directories and symbolic links have no data to read (and the RAR 5 reader refuses to read
    // the empty data of a directory).
    if (extract) {
        directories_.clear();  // the disk writer may replace what they are
        int r = archive_write_header(writer_, entry);
        if (r < ARCHIVE_WARN) {
            report(createErrorCode(archive_errno(writer_)), name,
                   "cannot create: " + writerErrorText(writer_));
            return true;
        }
        if (r == ARCHIVE_WARN)
            report(kWarning, name, "warning: " + errorText(writer_));
        r = archive_write_finish_entry(writer_);
        if (r < ARCHIVE_WARN) {
            report(kWriteError, name, "write error: " + errorText(writer_));
            return true;
        }
        if (r == ARCHIVE_WARN)
            report(kWarning, name, "warning: " + errorText(writer_));
    }
    made = kind;
    return true;
}

bool Run::writeLink(struct archive_entry* entry, const std::string& name, const std::string& path,
                    const std::string& target) {
    struct archive_entry* link = archive_entry_clone(entry);
    if (!link) {
        report(kMemoryError, name, "out of memory");
        return false;
    }
    archive_entry_set_pathname(link, path.c_str());
    archive_entry_set_hardlink(link, target.c_str());
    archive_entry_set_size(link, 0);  // the disk writer writes no data into it
    directories_.clear();             // the disk writer may replace what they are
    int r = archive_write_header(writer_, link);
    archive_entry_free(link);
    if (r < ARCHIVE_WARN) {
        report(createErrorCode(archive_errno(writer_)), name,
               "cannot create: " + writerErrorText(writer_));
        return false;
    }
    if (r == ARCHIVE_WARN)
        report(kWarning, name, "warning: " + errorText(writer_));
    r = archive_write_finish_entry(writer_);
    if (r < ARCHIVE_WARN) {
        report(kWriteError, name, "write error: " + errorText(writer_));
        return false;
    }
    if (r == ARCHIVE_WARN)
        report(kWarning, name, "warning: " + errorText(writer_));
    return true;
}

bool Run::handleHardLink(struct archive_entry* entry, const std::string& name,
                         const std::string& clean, const std::string& target) {
    // A hard link may carry data (tar, cpio): the content of the file and all its names. It
    // follows the size rule of regular files and goes into a file of its own first, so a link
    // whose data fails leaves the earlier file as it was.
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    const bool endsInHole = archive_entry_sparse_count(entry) > 0;
    bool fatal = false;
    if (request_.command != Command::Extract) {
        if (!copyData(name, -1, declared, endsInHole, nullptr, fatal))
            return !fatal;
        created_.set(clean, Kind::HardLink);
        return true;
    }
    if (declared != 0) {
        char data[] = ".unrar-link-XXXXXX";
        const int fd = ::mkostemp(data, O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            report(createErrorCode(error), name,
                   std::string("cannot create: ") + std::strerror(error));
            return true;
        }
        bool ok = copyData(name, fd, declared, endsInHole, nullptr, fatal);
        struct stat st {};
        const bool none = ok && declared < 0 && ::fstat(fd, &st) == 0 && st.st_size == 0;
        if (ok && !none) {
            // Modes as createFile gives them: from the archive, umask applied, no set-id bits.
            if (::fchmod(fd, archive_entry_perm(entry) & 0777 & ~umask_) != 0)
                report(kWarning, name,
                       std::string("warning: cannot set the mode: ") + std::strerror(errno));
            ok = finishFile(fd, entry, name);
        } else {
            ::close(fd);
        }
        // The data replaces the target (a new file under its name), then the link is made to it.
        if (ok && !none)
            ok = writeLink(entry, name, target, data);
        ::unlink(data);
        if (!ok)
            return !fatal;
    }
    if (clean != target && !writeLink(entry, name, clean, target))
        return true;
    created_.set(clean, Kind::HardLink);
    return true;
}

int Run::execute() {
    if (!openArchive())
        return code_;
    if (request_.command == Command::Extract && !prepareDestination())
        return code_;
    size_t entries = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader_, &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN) {
            const std::string where =
                entries == 0 ? "(first entry)" : "(entry after " + displayName(lastEntry_) + ")";
            if (index_.headersEncrypted(lastPiece()))
                report(kFatal, where, "encrypted archives are not supported");
            else
                report(kDataError, where, "damaged header: " + errorText(reader_));
            break;
        }
        ++entries;
        entryNumber_ = entries;
        if (r == ARCHIVE_WARN) {
            const char* name = archive_entry_pathname(entry);
            report(kWarning, name ? name : "(unnamed entry)", "warning: " + errorText(reader_));
        }
        if (!handle(entry))
            break;
    }
    if (writer_ && archive_write_close(writer_) < ARCHIVE_WARN)
        report(kWriteError, "", "cannot finish the extraction: " + errorText(writer_));
    if (entries == 0 && code_ == kOk)
        report(kNoFiles, "", "no files in the archive");
    if (code_ == kOk && request_.command != Command::List)
        std::fprintf(out_, "All OK\n");
    std::fflush(out_);
    return code_;
}

}  // namespace

int run(const Request& request, std::FILE* out, std::FILE* err) {
    Run r(request, out, err);
    return r.execute();
}

}  // namespace zkunrar
