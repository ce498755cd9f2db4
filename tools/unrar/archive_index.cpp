/*
 * Lists the entries of a RAR 4 or RAR 5 archive by walking its headers and stepping over the data
 * between them. entry() walks only as far as the entry asked for: it lends the caller's piece of
 * the archive to the Reader and calls next(), which recognizes the signature the first time and
 * then hands each block to nextRar5 or nextRar4. Those copy a header into a string, take it apart
 * with Fields, append to entries_ and skip the data. format_ holds the state: 0 before the
 * signature, 4 or 5 during the walk, -1 once it has ended for whatever reason.
 */
#include "archive_index.h"

#ifdef _WIN32
#include "platform/posix_at_windows.h"
#endif

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zkunrar {
namespace {

constexpr unsigned char kRar5Signature[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr unsigned char kRar4Signature[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint64_t kMaxRar5Header = 2 * 1024 * 1024;

// Bounds-checked reading of a header's fields.
class Fields {
public:
    // Keeps a reference to `data`, which must outlive this object. `begin` must not be above
    // `end`: the checks below subtract pos_ from end_ and rely on pos_ never passing it.
    Fields(const std::string& data, size_t begin, size_t end) : d_(data), pos_(begin), end_(end) {}
    // Reads a number of 7 bits per byte, lowest group first, where a set high bit means that more
    // follows. 0xE8 0x07 gives 0x68 + (7 << 7) = 1000. False when the field ends early or the
    // tenth byte still asks for more.
    bool vint(uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64 && pos_ < end_; shift += 7) {
            const auto c = static_cast<unsigned char>(d_[pos_++]);
            value |= uint64_t(c & 0x7F) << shift;
            if (!(c & 0x80))
                return true;
        }
        return false;
    }
    bool le(int bytes, uint64_t& value) {
        // Compares with what is left instead of adding to pos_, so a huge count from a header
        // cannot overflow the sum. skip() and text() do the same.
        if (size_t(bytes) > end_ - pos_)
            return false;
        value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= uint64_t(static_cast<unsigned char>(d_[pos_ + size_t(i)])) << (8 * i);
        pos_ += size_t(bytes);
        return true;
    }
    bool skip(uint64_t n) {
        if (n > end_ - pos_)
            return false;
        pos_ += size_t(n);
        return true;
    }
    bool text(uint64_t n, std::string& out) {
        if (n > end_ - pos_)
            return false;
        out = d_.substr(pos_, size_t(n));
        pos_ += size_t(n);
        return true;
    }
    size_t pos() const { return pos_; }

private:
    const std::string& d_;
    size_t pos_;
    size_t end_;
};

}  // namespace

// Sequential reading of the headers: from the piece at hand when they lie in it, otherwise
// through pread with a small buffer; each header is read where it lies and the data between
// them is skipped.
class ArchiveIndex::Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    // The piece is used until release().
    void use(const ArchivePiece& piece) { piece_ = piece; }
    // Forgets the piece, keeping the position.
    void release() {
        // data_ points into the piece, whose memory belongs to the caller. The position is saved
        // and the buffered range emptied, so the next read goes through fill(). Bytes in buffer_
        // are the reader's own and stay usable.
        if (data_ != buffer_.data()) {
            offset_ = position();
            begin_ = end_ = 0;
            data_ = buffer_.data();
        }
        piece_ = {};
    }
    // Gathers n bytes over as many refills as it takes. On failure some bytes may have been copied
    // and the position has moved, so callers give up the walk.
    bool read(void* out, size_t n) {
        auto* p = static_cast<unsigned char*>(out);
        while (n > 0) {
            if (begin_ == end_ && !fill())
                return false;
            const size_t k = std::min(n, end_ - begin_);
            std::memcpy(p, data_ + begin_, k);
            begin_ += k;
            p += k;
            n -= k;
        }
        return true;
    }
    // An int, so that -1 for the end stays apart from the byte values 0 to 255.
    int get() {
        unsigned char c;
        return read(&c, 1) ? c : -1;
    }
    bool skip(uint64_t n) {
        const uint64_t here = position();
        // Keeps every position within what a signed 64-bit file offset can hold. A target beyond
        // the end of the archive is accepted here; the next read finds nothing there and fails.
        if (n > uint64_t(INT64_MAX) - here)
            return false;
        seek(here + n);
        return true;
    }
    // offset_ belongs to the end of the buffered bytes, so those not yet consumed are taken off.
    uint64_t position() const { return offset_ - (end_ - begin_); }

private:
    void seek(uint64_t to) {
        // offset_ - end_ is the archive offset of data_[0]. With 16384 bytes buffered from offset
        // 0, a seek to 100 just sets begin_ to 100 and reads nothing.
        if (to >= offset_ - end_ && to <= offset_) {
            begin_ = end_ - size_t(offset_ - to);
        } else {
            // A header beyond the piece: a large entry lies between, and small pieces will do.
            // While headers come within reach (small entries), each piece is twice the last.
            window_ = to - offset_ < kMaxWindow ? std::min(kMaxWindow, window_ * 2) : kMinWindow;
            offset_ = to;
            begin_ = end_ = 0;
        }
    }
    bool fill() {
        const auto* piece = static_cast<const unsigned char*>(piece_.data);
        // The piece serves without a copy when it covers the offset, and everything up to its end
        // becomes the buffered range at once.
        if (piece && offset_ >= piece_.offset && offset_ - piece_.offset < piece_.size) {
            const size_t at = size_t(offset_ - piece_.offset);
            data_ = piece + at;
            begin_ = 0;
            end_ = piece_.size - at;
            offset_ += end_;
            return true;
        }
        // Resizing can move the storage, so data_ is set only afterwards. The buffer never
        // shrinks, even when window_ does.
        if (buffer_.size() < window_)
            buffer_.resize(window_);
        data_ = buffer_.data();
        ssize_t n;
        do
            n = ::pread(fd_, buffer_.data(), window_, off_t(offset_));
        while (n < 0 && errno == EINTR);
        // End of file and a read error look the same to callers: no further header.
        if (n <= 0) {
            begin_ = end_ = 0;
            return false;
        }
        begin_ = 0;
        end_ = size_t(n);
        offset_ += uint64_t(n);
        return true;
    }

    static constexpr size_t kMinWindow = 16 * 1024;
    static constexpr size_t kMaxWindow = 256 * 1024;
    int fd_;
    ArchivePiece piece_;
    std::vector<unsigned char> buffer_;
    const unsigned char* data_ = nullptr;  // the buffered bytes: in buffer_ or in the piece
    size_t window_ = kMinWindow;
    size_t begin_ = 0, end_ = 0;
    uint64_t offset_ = 0;  // archive offset just after the buffered bytes
};

namespace {

// True when the extra area (the last `extraSize` bytes of the header) holds a record of `type`
// (1 encryption, 5 file system redirection).
bool hasRecord(const std::string& header, uint64_t extraSize, uint64_t wanted) {
    if (extraSize > header.size())
        return false;
    // The extra area is the tail of the header, so it starts extraSize bytes before the end.
    Fields extra(header, header.size() - size_t(extraSize), header.size());
    uint64_t size = 0, type = 0;
    while (extra.vint(size)) {
        // A record's size counts from its type field on. With size 3 and a one-byte type, 2 bytes
        // are left to skip.
        const size_t start = extra.pos();
        if (!extra.vint(type))
            return false;
        if (type == wanted)
            return true;
        if (size < extra.pos() - start || !extra.skip(size - (extra.pos() - start)))
            return false;
    }
    return false;
}

}  // namespace

bool ArchiveIndex::nextRar5(bool& added) {
    Reader& f = *reader_;
    unsigned char crc[4];
    if (!f.read(crc, 4))
        return false;
    uint64_t size = 0;
    bool sized = false;
    // At most three bytes of size: 0x90 0x01 gives 16 + (1 << 7) = 144, and the largest possible
    // value, 2097151, is just below kMaxRar5Header.
    for (int i = 0; i < 3 && !sized; ++i) {
        const int c = f.get();
        if (c < 0)
            return false;
        size |= uint64_t(c & 0x7F) << (7 * i);
        sized = !(c & 0x80);
    }
    if (!sized || size == 0 || size > kMaxRar5Header)
        return false;
    std::string header(size_t(size), '\0');
    if (!f.read(header.data(), header.size()))
        return false;

    Fields h(header, 0, header.size());
    uint64_t type = 0, flags = 0, extraSize = 0, dataSize = 0;
    if (!h.vint(type) || !h.vint(flags))
        return false;
    // The two optional sizes come in this order, each only when its flag is set. An absent one
    // stays 0, so the skip at the end then moves nowhere.
    if ((flags & 0x0001) && !h.vint(extraSize))
        return false;
    if ((flags & 0x0002) && !h.vint(dataSize))
        return false;
    if (type == 4) {  // archive encryption header: every later header is encrypted
        headersEncrypted_ = true;
        return false;
    }
    if (type == 5)
        return false;  // end of archive
    // The main header: archive flags 0x0001 volume, 0x0004 solid.
    if (type == 1) {
        uint64_t archiveFlags = 0;
        if (!h.vint(archiveFlags))
            return false;
        // Kept for the whole archive, since it rules out direct use of all entries that follow.
        solidOrVolume_ = (archiveFlags & 0x0005) != 0;
    }
    // Blocks of other types add nothing to the index; only their data is skipped.
    if (type == 2) {
        IndexedEntry e;
        uint64_t fileFlags = 0, ignored = 0, value = 0, nameLength = 0, compression = 0;
        if (!h.vint(fileFlags) || !h.vint(e.unpackedSize) || !h.vint(ignored))
            return false;
        // An optional 4-byte modification time, which the index does not keep.
        if ((fileFlags & 0x0002) && !h.skip(4))
            return false;
        if (fileFlags & 0x0004) {
            if (!h.le(4, value))
                return false;
            e.hasCrc = true;
            e.crc = uint32_t(value);
        }
        if (!h.vint(compression) || !h.vint(ignored) || !h.vint(nameLength))
            return false;
        if (!h.text(nameLength, e.name))
            return false;
        e.encrypted = hasRecord(header, extraSize, 0x01);
        e.sizeKnown = !(fileFlags & 0x0008);
        // Bits 7 to 9 hold the method, 0 meaning stored: 0x0180 is method 3, so not stored. Bit 6,
        // tested below, marks a solid entry.
        e.stored = ((compression >> 7) & 0x07) == 0;
        // The whole header has been read, so the reader stands on the first data byte. This must
        // be taken before the skip below.
        e.dataOffset = f.position();
        e.dataSize = dataSize;
        const bool solid = (compression & 0x0040) != 0;
        const bool split = (flags & 0x0018) != 0;  // continued from or into another volume
        const bool directory = (fileFlags & 0x0001) != 0;
        // Direct means that the dataSize bytes at dataOffset are the file's content as they stand.
        // Anything that changes, splits or replaces them rules it out, including a redirection
        // record.
        e.direct = e.stored && e.sizeKnown && e.unpackedSize == dataSize && !e.encrypted &&
                   !solid && !solidOrVolume_ && !split && !directory &&
                   !hasRecord(header, extraSize, 0x05);
        entries_.push_back(e);
        added = true;
    }
    if (!f.skip(dataSize))
        return false;
    return true;
}

bool ArchiveIndex::nextRar4(bool& added) {
    Reader& f = *reader_;
    unsigned char base[7];
    if (!f.read(base, 7))
        return false;
    const unsigned type = base[2];
    const unsigned flags = base[3] | unsigned(base[4]) << 8;
    // The size includes the 7 bytes already read: a main header of 13 has 6 more to come. A
    // smaller value than 7 would make the subtraction below wrap, hence the check.
    const size_t headSize = base[5] | size_t(base[6]) << 8;
    if (headSize < 7)
        return false;
    std::string header(reinterpret_cast<const char*>(base), 7);
    header.resize(headSize);
    if (!f.read(header.data() + 7, headSize - 7))
        return false;
    Fields h(header, 7, header.size());
    uint64_t dataSize = 0;
    if (type == 0x73 && (flags & 0x0080)) {  // archive header: block headers encrypted
        headersEncrypted_ = true;
        return false;
    }
    // The archive header: flags 0x0001 volume, 0x0008 solid.
    if (type == 0x73)
        solidOrVolume_ = (flags & 0x0009) != 0;
    if (type == 0x7B)
        return false;  // end of archive
    if (type == 0x74) {
        IndexedEntry e;
        uint64_t packLow = 0, unpackedLow = 0, host = 0, crc = 0, method = 0, nameSize = 0,
                 attributes = 0, packHigh = 0, unpackedHigh = 0;
        // These fields take 25 bytes, which with the 7 before them make 32, the offset of the name
        // when there are no high halves. The skipped 5 are the DOS time and the version.
        if (!h.le(4, packLow) || !h.le(4, unpackedLow) || !h.le(1, host) || !h.le(4, crc) ||
            !h.skip(4 + 1) || !h.le(1, method) || !h.le(2, nameSize) || !h.le(4, attributes))
            return false;
        // The upper 32 bits of both sizes, present only for large files and placed before the
        // name. Otherwise they stay 0.
        if ((flags & 0x0100) && (!h.le(4, packHigh) || !h.le(4, unpackedHigh)))
            return false;
        std::string name;
        if (!h.text(nameSize, name))
            return false;
        bool ascii = !(flags & 0x0200);  // not the two-encoding form
        for (char c : name)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        // Other names are left empty, but the entry is still added so that the numbering of
        // entries keeps in step with the archive.
        if (ascii)
            e.name = name;
        e.hasCrc = true;
        e.crc = uint32_t(crc);
        e.encrypted = (flags & 0x0004) != 0;
        e.stored = method == 0x30;
        e.sizeKnown = true;
        // The shift binds tighter than the OR: a high half of 1 and a low half of 4097 give
        // 4294971393.
        e.unpackedSize = unpackedLow | unpackedHigh << 32;
        dataSize = packLow | packHigh << 32;
        e.dataOffset = f.position();
        e.dataSize = dataSize;
        // File flags: 0x0001 and 0x0002 continued from or into another volume, 0x0004
        // encrypted, 0x0010 solid, 0x00E0 all set: a directory. A Unix host's symbolic link
        // keeps its target in the data area.
        const bool split = (flags & 0x0003) != 0;
        const bool solid = (flags & 0x0010) != 0;
        const bool directory = (flags & 0x00E0) == 0x00E0;
        // Mode 0120777 is 0xA1FF, and its top four bits 0xA000 mark a symbolic link. The test only
        // means something for host 3, Unix.
        const bool symlink = host == 3 && (attributes & 0xF000) == 0xA000;
        e.direct = e.stored && e.unpackedSize == dataSize && !e.encrypted && !split && !solid &&
                   !solidOrVolume_ && !directory && !symlink;
        entries_.push_back(e);
        added = true;
    } else if (flags & 0x8000) {
        // Blocks other than files give the size of their data right after the common 7 bytes when
        // this flag is set.
        if (!h.le(4, dataSize))
            return false;
    }
    if (!f.skip(dataSize))
        return false;
    return true;
}

// An index without an archive: it starts in the ended state, so reader_, which is null here, is
// never used.
ArchiveIndex::ArchiveIndex() : format_(-1) {}
ArchiveIndex::ArchiveIndex(int fd) : reader_(std::make_unique<Reader>(fd)) {}
// The moves and the destructor are defaulted here, where Reader is a complete type.
ArchiveIndex::ArchiveIndex(ArchiveIndex&&) noexcept = default;
ArchiveIndex& ArchiveIndex::operator=(ArchiveIndex&&) noexcept = default;
ArchiveIndex::~ArchiveIndex() = default;

bool ArchiveIndex::next() {
    if (format_ < 0)
        return false;
    Reader& f = *reader_;
    if (format_ == 0) {
        unsigned char signature[8] = {};
        // Set beforehand, so that a short or unknown signature leaves the walk ended and later
        // calls return at once.
        format_ = -1;
        if (!f.read(signature, 7))
            return false;
        // The RAR 4 signature is one byte shorter. The eighth byte is read only when it does not
        // match, as it would already belong to the first header.
        if (std::memcmp(signature, kRar4Signature, 7) == 0)
            format_ = 4;
        else if (f.read(signature + 7, 1) && std::memcmp(signature, kRar5Signature, 8) == 0)
            format_ = 5;
        else
            return false;
    }
    // Up to the next file header.
    for (bool added = false; !added;) {
        if (!(format_ == 5 ? nextRar5(added) : nextRar4(added))) {
            format_ = -1;
            // A block can add its entry and then fail to skip its data. That entry still counts,
            // though the walk ends here.
            return added;
        }
    }
    return true;
}

const IndexedEntry* ArchiveIndex::entry(size_t n, const ArchivePiece& atHand) {
    if (n >= entries_.size() && format_ >= 0) {
        // The piece is lent for this call only and is released before returning, so the caller may
        // free it afterwards.
        reader_->use(atHand);
        while (n >= entries_.size() && next()) {
        }
        reader_->release();
    }
    return n < entries_.size() ? &entries_[n] : nullptr;
}

bool ArchiveIndex::headersEncrypted(const ArchivePiece& atHand) {
    // No entry has this number, so the walk runs to its end or to the header that says the rest is
    // encrypted.
    entry(SIZE_MAX, atHand);
    return headersEncrypted_;
}

}  // namespace zkunrar
