#include "extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "archive_index.h"
#include "crc32.h"
#include "entry_path.h"

namespace zkunrar {
namespace {

enum class Kind { Regular, Directory, Symlink, HardLink };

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

std::string errorText(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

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
        if (savedCwd_ >= 0) {
            if (::fchdir(savedCwd_) != 0) {
                // Nothing left to do in this process that depends on the directory.
            }
            ::close(savedCwd_);
        }
    }

    int execute();

private:
    void report(int code, const std::string& entry, const std::string& reason);
    bool openArchive();
    bool prepareDestination();
    // Handles the entry just read; false when reading cannot go on.
    bool handle(struct archive_entry* entry);
    // Reads (and when extracting, writes) the entry's data and checks it against `expected`
    // when given. False on failure; sets `fatal` when the reader cannot go on.
    bool copyData(const std::string& name, bool write, const IndexedEntry* expected, bool& fatal);

    const Request& request_;
    std::FILE* out_;
    std::FILE* err_;
    int code_ = kOk;
    struct archive* reader_ = nullptr;
    struct archive* writer_ = nullptr;
    int savedCwd_ = -1;
    std::string lastEntry_;
    ArchiveIndex index_;
    size_t entryNumber_ = 0;  // entries read so far
    // Entries created by this run, by clean path: hard links may only point to files among them.
    std::map<std::string, Kind> created_;
};

void Run::report(int code, const std::string& entry, const std::string& reason) {
    if (entry.empty())
        std::fprintf(err_, "unrar: %s: %s\n", request_.archive.c_str(), reason.c_str());
    else
        std::fprintf(err_, "unrar: %s: %s: %s\n", request_.archive.c_str(), entry.c_str(),
                     reason.c_str());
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
    if (archive_read_open_filename(reader_, request_.archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
        report(kOpenError, "", "cannot open: " + errorText(reader_));
        return false;
    }
    index_ = readArchiveIndex(request_.archive);
    return true;
}

bool Run::prepareDestination() {
    std::string destination = request_.destination.empty() ? "." : request_.destination;
    if (!makeDirectories(destination)) {
        const std::string reason = std::strerror(errno);
        report(kWriteError, "", "cannot create the destination " + destination + ": " + reason);
        return false;
    }
    savedCwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::chdir(destination.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        report(kWriteError, "", "cannot enter the destination " + destination + ": " + reason);
        return false;
    }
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

bool Run::copyData(const std::string& name, bool write, const IndexedEntry* expected, bool& fatal) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t position = 0;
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
        for (; position < offset; position += std::min<la_int64_t>(sizeof zeros, offset - position))
            crc = zkrar::crc32Update(crc, zeros,
                                     size_t(std::min<la_int64_t>(sizeof zeros, offset - position)));
        crc = zkrar::crc32Update(crc, block, size);
        position = offset + la_int64_t(size);
        if (write) {
            const la_ssize_t w = archive_write_data_block(writer_, block, size, offset);
            if (w < ARCHIVE_WARN) {
                report(kWriteError, name, "write error: " + errorText(writer_));
                return false;
            }
        }
    }
    if (expected && expected->hasCrc && expected->crc != crc) {
        report(kDataError, name, "data error: CRC mismatch, the data is corrupt");
        return false;
    }
    return true;
}

bool Run::handle(struct archive_entry* entry) {
    const char* rawName = archive_entry_pathname(entry);
    if (!rawName)
        rawName = archive_entry_pathname_utf8(entry);
    const std::string name = rawName ? rawName : "";
    lastEntry_ = name;

    Kind kind;
    const char* hardlink = archive_entry_hardlink(entry);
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
        report(kFatal, name, "unsupported entry type (device, pipe or socket)");
        return true;
    }

    if (request_.command == Command::List) {
        const char tag = kind == Kind::Directory ? 'd' : kind == Kind::Symlink ? 'l' : '-';
        std::fprintf(out_, "%c %12lld  %s", tag, static_cast<long long>(archive_entry_size(entry)),
                     name.c_str());
        if (kind == Kind::Symlink && archive_entry_symlink(entry))
            std::fprintf(out_, " -> %s", archive_entry_symlink(entry));
        if (kind == Kind::HardLink)
            std::fprintf(out_, " link to %s", hardlink);
        std::fputc('\n', out_);
        return true;
    }

    // The entry's own headers, read by the index; their names must agree.
    const IndexedEntry* indexed =
        entryNumber_ <= index_.entries.size() ? &index_.entries[entryNumber_ - 1] : nullptr;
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
        const char* target = archive_entry_symlink(entry);
        std::string cleanTarget;
        if (const char* problem = checkSymlinkTarget(clean, target ? target : "", cleanTarget)) {
            report(kCreateError, name, std::string("refused: the link ") + problem);
            return true;
        }
        archive_entry_set_symlink(entry, cleanTarget.c_str());
    }
    if (kind == Kind::HardLink) {
        std::string cleanTarget;
        const auto it = cleanEntryPath(hardlink, cleanTarget) == nullptr
                            ? created_.find(cleanTarget)
                            : created_.end();
        if (it == created_.end() || (it->second != Kind::Regular && it->second != Kind::HardLink)) {
            report(kCreateError, name,
                   std::string("refused: the hard link's target ") + hardlink +
                       " is not a file extracted from this archive");
            return true;
        }
        archive_entry_set_hardlink(entry, cleanTarget.c_str());
    }
    archive_entry_set_pathname(entry, clean.c_str());

    const bool extract = request_.command == Command::Extract;
    if (extract && !request_.overwrite && kind != Kind::Directory) {
        struct stat st {};
        if (::lstat(clean.c_str(), &st) == 0) {
            std::fprintf(out_, "Skipping    %s (exists)\n", name.c_str());
            return true;
        }
    }
    std::fprintf(out_, "%s  %s\n", extract ? "Extracting" : "Testing   ", name.c_str());

    created_.erase(clean);
    bool created = false;
    if (extract) {
        const int r = archive_write_header(writer_, entry);
        if (r < ARCHIVE_WARN) {
            report(kCreateError, name, "cannot create: " + errorText(writer_));
            return true;
        }
        if (r == ARCHIVE_WARN)
            report(kWarning, name, "warning: " + errorText(writer_));
        created = true;
    }
    bool fatal = false;
    // Directories and symbolic links have no data to read (and the RAR 5 reader refuses to
    // read the empty data of a directory).
    const bool hasData = kind == Kind::Regular || kind == Kind::HardLink;
    bool ok = !hasData || copyData(name, extract, kind == Kind::Regular ? indexed : nullptr, fatal);
    if (!extract && ok)
        created_[clean] = kind;
    if (created) {
        const int r = archive_write_finish_entry(writer_);
        if (r < ARCHIVE_WARN && ok) {
            report(kWriteError, name, "write error: " + errorText(writer_));
            ok = false;
        } else if (r == ARCHIVE_WARN) {
            report(kWarning, name, "warning: " + errorText(writer_));
        }
        if (ok) {
            created_[clean] = kind;
        } else if (kind == Kind::Regular) {
            // Nothing of a failed file stays behind (the library fills it up to its size).
            struct stat st {};
            if (::lstat(clean.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                ::unlink(clean.c_str());
        }
    }
    return !fatal;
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
                entries == 0 ? "(first entry)" : "(entry after " + lastEntry_ + ")";
            if (index_.headersEncrypted)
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
