#include "rar_writer.h"

#ifdef _WIN32
#include "platform/posix_at_windows.h"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "crc32.h"

namespace zkrar {
namespace {

// One read(2), made again when a signal interrupted it: the bytes read, 0 at the end, -1 on an
// error (errno says which).
ssize_t readRetrying(int fd, void* into, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Block types and flags of the RAR 5 format.
constexpr uint64_t kMainHeader = 1;
constexpr uint64_t kFileHeader = 2;
constexpr uint64_t kEndHeader = 5;
constexpr uint64_t kHeaderHasExtra = 0x0001;
constexpr uint64_t kHeaderHasData = 0x0002;
constexpr uint64_t kFileIsDirectory = 0x0001;
constexpr uint64_t kFileHasTime = 0x0002;
constexpr uint64_t kFileHasCrc = 0x0004;
constexpr uint64_t kExtraRedirection = 5;
constexpr uint64_t kRedirUnixSymlink = 1;
constexpr uint64_t kRedirWindowsSymlink = 2;
constexpr uint64_t kRedirHardLink = 4;
constexpr size_t kMaxHeaderBody = (size_t(1) << 21) - 1;  // a header size fits in 3 vint bytes

// File type bits of a Unix mode, in octal. attributesFor() joins them with the permissions:
// 0100000 and 0644 give 0100644.
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixSymlink = 0120000;
constexpr uint32_t kWinDirectory = 0x10;
constexpr uint32_t kWinArchive = 0x20;
constexpr uint32_t kWinReparsePoint = 0x400;

constexpr unsigned char kSignature[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr size_t kCopyBuffer = size_t(1) << 20;
// The most one write() is given. A file written in pieces of half a megabyte or more made the
// kernel here (ext4 with large folios) compact memory for large page-cache folios in the write:
// on 2,000 archives of 512 KiB the system time was 1.5 to 1.9 s with one write per archive
// against 0.6 to 1.0 s in 64 KiB pieces (docs/internals/benchmarks.md).
constexpr size_t kWriteSlice = size_t(64) << 10;

// Seven bits per byte, lowest first, with the top bit set on every byte but the last. 300 becomes
// 0xAC 0x02, and 0 still takes one byte.
void putVint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(char((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(char(value));
}

// Always four bytes, lowest first. Unlike a vint, the length does not depend on the value, which
// addFile() needs to replace a CRC in place.
void putU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

void putText(std::string& out, const std::string& text) {
    putVint(out, text.size());
    out += text;
}

// An extra area holding one file system redirection record.
std::string redirection(uint64_t type, const std::string& target) {
    std::string record;
    putVint(record, kExtraRedirection);
    putVint(record, type);
    putVint(record, 0);  // flags: the target is not marked as a directory
    putText(record, target);
    std::string extra;
    // The size counts the record from its type on, not the size field itself. A Unix link to "a/b"
    // has a record of 7 bytes, 5 1 0 3 and the text, so the area takes 8.
    putVint(extra, record.size());
    return extra + record;
}

bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end of the
        // string is refused.
        if (i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The smallest code point for each sequence length, indexed by that length. It refuses
        // overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach. Surrogates
        // and values past 0x10FFFF are refused too.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Checks shared by names and link targets.
const char* textProblem(const std::string& text) {
    if (text.empty())
        return "is empty";
    if (text.size() > RarWriter::kMaxNameBytes)
        return "is too long";
    if (!validUtf8(text))
        return "is not valid UTF-8";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return "contains a control character";
        // Windows takes a backslash as a separator, so the checks that split at "/" would miss
        // components.
        if (c == '\\')
            return "contains a backslash";
    }
    if (text[0] == '/')
        return "is an absolute path";
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
        return "has a drive letter";
    return nullptr;
}

// Null when a symbolic link at `name` pointing to `target` resolves inside the archive's tree,
// by the extraction tool's rule: ".." components come first (a ".." after a name could climb out
// of the place another link leads to) and do not climb above the tree.
const char* targetProblem(const std::string& name, const std::string& target) {
    if (const char* p = textProblem(target))
        return p;
    if (target.size() > RarWriter::kMaxLinkTargetBytes)
        return "is too long";
    // Counts how many levels ".." may climb. A link named "a/b/c" starts at 2, so "../../x" ends
    // at 0 and passes, while "../../../x" reaches -1 and is refused.
    long depth = 0;  // components of the link's directory
    for (char c : name)
        if (c == '/')
            ++depth;
    bool named = false;
    bool first = true;  // no component other than empty and "." so far
    size_t start = 0;
    // The comparison includes the end, so the empty part after a trailing slash is visited as
    // well; start then passes the size and the loop ends.
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        const std::string part = target.substr(start, end - start);
        // textProblem() sees a drive letter only at the very start. This also finds one behind
        // leading empty or "." components, as in "./C:/x".
        if (first && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
            return "has a drive letter";
        if (!part.empty() && part != ".")
            first = false;
        if (part == "..") {
            // "x/../y" is refused even though it stays inside by its text, because x may itself be
            // a link.
            if (named)
                return "has a .. component after a name";
            if (--depth < 0)
                return "points outside the archive";
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        start = end + 1;
    }
    return nullptr;
}

}  // namespace

// Stricter than the check for link targets: no "." or ".." at all, and no empty component. A
// directory name therefore comes without a trailing slash, as "a/" ends in an empty part.
const char* RarWriter::checkName(const std::string& name) {
    if (const char* p = textProblem(name))
        return p;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty())
            return "has an empty component";
        if (part == "." || part == "..")
            return "has a . or .. component";
        start = end + 1;
    }
    return nullptr;
}

RarWriter::DataObserver::~DataObserver() = default;

RarWriter::RarWriter() : RarWriter(Options()) {}

RarWriter::RarWriter(const Options& options) : options_(options) {}

RarWriter::~RarWriter() {
    discard();
}

void RarWriter::discard() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(directoryFd_, relative_.c_str(), 0);
}

bool RarWriter::fail(const std::string& message) {
    if (error_.empty())
        error_ = message;
    discard();
    pending_.clear();
    return false;
}

bool RarWriter::failSource(const std::string& message) {
    if (error_.empty())
        sourceFailed_ = true;
    return fail(message);
}

bool RarWriter::writeOut(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, std::min(size, kWriteSlice));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(path_ + ": cannot write: " + std::strerror(n < 0 ? errno : EIO));
        p += n;
        size -= size_t(n);
        writtenOut_ += uint64_t(n);
    }
    return true;
}

bool RarWriter::flush() {
    if (pending_.empty())
        return true;
    flushed_ = true;
    if (!writeOut(pending_.data(), pending_.size()))
        return false;
    // Room beyond the buffer's size, left by a large piece of data, is given back.
    if (pending_.capacity() > 2 * options_.bufferBytes)
        std::string().swap(pending_);
    else
        pending_.clear();
    return true;
}

bool RarWriter::writeBytes(const void* data, size_t size) {
    // A piece larger than the buffer goes out as it is, after what is pending, not copied.
    if (size > options_.bufferBytes) {
        if (!flush())
            return false;
        flushed_ = true;
        return writeOut(data, size);
    }
    pending_.append(static_cast<const char*>(data), size);
    return pending_.size() <= options_.bufferBytes || flush();
}

// A block is the CRC, the body size as a vint, then the body. The CRC covers the size field too,
// but the size counts only the body. The end header, with a body of 3 bytes, makes a block of 4 +
// 1 + 3 = 8.
bool RarWriter::makeBlock(const std::string& body, std::string& block) {
    if (body.size() > kMaxHeaderBody)
        return fail(path_ + ": header too large");
    std::string sized;
    putVint(sized, body.size());
    sized += body;
    block.clear();
    putU32(block, crc32Update(0, sized.data(), sized.size()));
    block += sized;
    return true;
}

bool RarWriter::writeBlock(const std::string& body) {
    std::string block;
    return makeBlock(body, block) && writeBytes(block.data(), block.size());
}

bool RarWriter::create(const std::string& path) {
    return create(AT_FDCWD, path, path);
}

bool RarWriter::create(int directoryFd, const std::string& relative, const std::string& path) {
    if (failed())
        return false;
    if (fd_ >= 0 || closed_)
        return fail(path + ": the writer was already used");
    path_ = path;
    relative_ = relative;
    directoryFd_ = directoryFd;
    fd_ = ::openat(directoryFd, relative.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const std::string reason = std::strerror(errno);
        return fail(path + ": cannot create: " + reason);
    }
    if (!writeBytes(kSignature, sizeof kSignature))
        return false;
    std::string body;
    putVint(body, kMainHeader);
    putVint(body, 0);  // header flags
    putVint(body, 0);  // archive flags: not a volume, not solid
    return writeBlock(body);
}

bool RarWriter::usable(const std::string& name) {
    if (failed())
        return false;
    if (fd_ < 0)
        return fail(name + ": the archive is not open");
    if (options_.allowUnsafeNames) {
        if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string::npos)
            return fail("entry name is empty, too long or contains a NUL byte");
        return true;
    }
    if (const char* p = checkName(name))
        return fail("entry name \"" + name + "\" " + p);
    return true;
}

// The permission bits reach the archive only for a Unix host; for Windows the mode is ignored and
// the entry type alone decides.
uint32_t RarWriter::attributesFor(uint32_t unixType, uint32_t mode) const {
    if (options_.hostOs == HostOs::Unix)
        return unixType | (mode & 07777);
    if (unixType == kUnixDirectory)
        return kWinDirectory;
    if (unixType == kUnixSymlink)
        return kWinArchive | kWinReparsePoint;
    return kWinArchive;
}

bool RarWriter::writeFileHeader(const std::string& name, bool directory, uint32_t attributes,
                                uint64_t dataSize, uint64_t unpackedSize, uint32_t crc,
                                const std::string& extra) {
    std::string block;
    return fileHeaderBlock(name, directory, attributes, dataSize, unpackedSize, crc, extra,
                           block) &&
           writeBytes(block.data(), block.size());
}

// The fields have no tags, so a reader finds them by order and by the flags before them. A field
// and its flag must change together, as with the extra area's size, which is present only when its
// flag is set.
bool RarWriter::fileHeaderBlock(const std::string& name, bool directory, uint32_t attributes,
                                uint64_t dataSize, uint64_t unpackedSize, uint32_t crc,
                                const std::string& extra, std::string& block) {
    std::string body;
    putVint(body, kFileHeader);
    // The data area is always declared, empty for directories and links, as the archiver does.
    putVint(body, kHeaderHasData | (extra.empty() ? 0 : kHeaderHasExtra));
    if (!extra.empty())
        putVint(body, extra.size());
    putVint(body, dataSize);
    putVint(body, kFileHasTime | kFileHasCrc | (directory ? kFileIsDirectory : 0));
    putVint(body, unpackedSize);
    putVint(body, attributes);
    putU32(body, options_.mtime);
    putU32(body, crc);
    putVint(body, 0);  // compression information: algorithm 0, method 0 (store)
    putVint(body, static_cast<uint64_t>(options_.hostOs));
    putText(body, name);
    body += extra;
    return makeBlock(body, block);
}

bool RarWriter::addDirectory(const std::string& name, uint32_t mode) {
    if (!usable(name))
        return false;
    return writeFileHeader(name, true, attributesFor(kUnixDirectory, mode), 0, 0, 0, std::string());
}

bool RarWriter::addData(const std::string& name, const std::string& data, uint32_t mode) {
    if (!usable(name))
        return false;
    // The data is in memory, so the CRC is known in advance and the header is written once.
    const uint32_t crc = crc32Update(0, data.data(), data.size());
    if (!writeFileHeader(name, false, attributesFor(kUnixRegular, mode), data.size(), data.size(),
                         crc, std::string()))
        return false;
    if (!writeBytes(data.data(), data.size()))
        return false;
    // Recorded only after the data is written, for addHardLink() to look up. A later entry of the
    // same name replaces this one.
    files_[name] = Entry{data.size(), mode & 07777};
    return true;
}

bool RarWriter::addFile(const std::string& name, const std::string& sourcePath, int32_t mode,
                        DataObserver* observer) {
    if (!usable(name))
        return false;
    // Not blocking on a pipe: the open does not wait for a writer.
    const int in = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        const std::string reason = std::strerror(errno);
        return failSource(sourcePath + (errno == ENOENT ? ": " : ": cannot open: ") + reason);
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return failSource(sourcePath + ": not a regular file");
    }
    const uint32_t bits = mode >= 0 ? uint32_t(mode) : ((st.st_mode & S_IXUSR) ? 0755u : 0644u);
    const uint32_t attributes = attributesFor(kUnixRegular, bits);
    const uint64_t size = uint64_t(st.st_size);

    // The file is read once: its header goes in with a CRC of 0 and is made again, at the same
    // length, once the data is read and its CRC known.
    std::string header;
    if (!fileHeaderBlock(name, false, attributes, size, size, 0, std::string(), header))
        return ::close(in), false;
    uint64_t copied = 0;
    uint32_t crc = 0;
    bool readError = false;
    if (size <= options_.bufferBytes) {
        // Whole, straight into the archive's memory, asking for one byte more than the size: a
        // read that gives less than it was asked for has reached the end of a regular file.
        const size_t headerAt = pending_.size();
        pending_ += header;
        const size_t dataAt = pending_.size();
        const size_t want = size_t(size) + 1;
        pending_.resize(dataAt + want);
        while (copied < want) {
            const size_t ask = want - size_t(copied);
            const ssize_t n = readRetrying(in, &pending_[dataAt + size_t(copied)], ask);
            if (n <= 0) {
                readError = n < 0;
                break;
            }
            copied += uint64_t(n);
            if (size_t(n) < ask)
                break;
        }
        ::close(in);
        pending_.resize(dataAt + size_t(std::min(copied, size)));
        if (readError)
            return failSource(sourcePath + ": read error");
        if (copied != size)
            return fail(sourcePath + ": changed while it was being archived");
        crc = crc32Update(0, pending_.data() + dataAt, size_t(size));
        if (observer)
            observer->data(pending_.data() + dataAt, size_t(size));
        std::string final;
        if (!fileHeaderBlock(name, false, attributes, size, size, crc, std::string(), final) ||
            final.size() != header.size())
            return fail(path_ + ": header too large");
        pending_.replace(headerAt, final.size(), final);
        files_[name] = Entry{size, bits};
        return pending_.size() <= options_.bufferBytes || flush();
    }

    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!flush())
        return ::close(in), false;
    const uint64_t headerAt = writtenOut_;
    if (!writeOut(header.data(), header.size()))
        return ::close(in), false;
    // One buffer for every file of the thread: clearing a fresh one per file costs more than
    // the CRC.
    static thread_local std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        const ssize_t n = readRetrying(in, buffer.data(), buffer.size());
        if (n <= 0) {
            readError = n < 0;
            break;
        }
        copied += uint64_t(n);
        if (copied > size)
            break;  // it grew
        crc = crc32Update(crc, buffer.data(), size_t(n));
        if (observer)
            observer->data(buffer.data(), size_t(n));
        if (!writeOut(buffer.data(), size_t(n)))
            return ::close(in), false;
    }
    ::close(in);
    if (readError)
        return failSource(sourcePath + ": read error");
    if (copied != size)
        return fail(sourcePath + ": changed while it was being archived");
    std::string final;
    if (!fileHeaderBlock(name, false, attributes, size, size, crc, std::string(), final) ||
        final.size() != header.size())
        return fail(path_ + ": header too large");
    for (size_t done = 0; done < final.size();) {
        const ssize_t n =
            ::pwrite(fd_, final.data() + done, final.size() - done, off_t(headerAt + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(path_ + ": cannot write: " + std::strerror(n < 0 ? errno : EIO));
        done += size_t(n);
    }
    files_[name] = Entry{size, bits};
    return true;
}

bool RarWriter::addSymlink(const std::string& name, const std::string& target) {
    if (!usable(name))
        return false;
    // Without the tree check a target may be absolute or climb out with ".."; it must still be
    // non-empty, within the limit and free of NUL bytes.
    if (options_.allowUnsafeNames) {
        if (target.empty() || target.size() > kMaxLinkTargetBytes ||
            target.find('\0') != std::string::npos)
            return fail(name + ": link target is empty, too long or contains a NUL byte");
    } else if (const char* p = targetProblem(name, target)) {
        return fail(name + ": link target \"" + target + "\" " + p);
    }
    // The archiver records the target's length as the unpacked size of a link.
    return writeFileHeader(
        name, false, attributesFor(kUnixSymlink, 0777), 0, target.size(), 0,
        redirection(options_.hostOs == HostOs::Unix ? kRedirUnixSymlink : kRedirWindowsSymlink,
                    target));
}

bool RarWriter::addHardLink(const std::string& name, const std::string& target) {
    if (!usable(name))
        return false;
    // These values describe a target that is not in files_, which only allowUnsafeNames lets
    // through.
    Entry entry{0, 0644};
    // Only addData() and addFile() fill files_, so the target must come earlier in the archive and
    // be a regular file. Directories, symbolic links and other hard links are not found.
    const auto it = files_.find(target);
    if (it != files_.end()) {
        entry = it->second;
    } else if (!options_.allowUnsafeNames) {
        return fail(name + ": hard link target \"" + target + "\" is not a file of the archive");
    } else if (target.empty() || target.find('\0') != std::string::npos) {
        return fail(name + ": link target is empty, too long or contains a NUL byte");
    }
    if (target.size() > kMaxLinkTargetBytes)
        return fail(name + ": link target is empty, too long or contains a NUL byte");
    // Like the archiver: the size of the linked file, no data of its own.
    return writeFileHeader(name, false, attributesFor(kUnixRegular, entry.mode), 0, entry.size, 0,
                           redirection(kRedirHardLink, target));
}

bool RarWriter::close() {
    if (failed())
        return false;
    if (fd_ < 0)
        return fail("close: the archive is not open");
    std::string body;
    putVint(body, kEndHeader);
    putVint(body, 0);  // header flags
    putVint(body, 0);  // end of archive flags: last volume
    std::string block;
    if (!makeBlock(body, block))
        return false;
    pending_ += block;
    // What is left goes out in one write; kept when it is the whole archive.
    if (!writeOut(pending_.data(), pending_.size()))
        return false;
    if (flushed_)
        pending_.clear();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlinkat(directoryFd_, relative_.c_str(), 0);
        pending_.clear();
        return fail(path_ + ": cannot write: " + reason);
    }
    closed_ = true;
    return true;
}

const std::string* RarWriter::wholeArchive() const {
    return closed_ && !flushed_ && !failed() ? &pending_ : nullptr;
}

}  // namespace zkrar
