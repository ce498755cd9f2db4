#include "archive_index.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>

namespace zkunrar {
namespace {

constexpr unsigned char kRar5Signature[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr unsigned char kRar4Signature[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint64_t kMaxRar5Header = 2 * 1024 * 1024;

// Bounds-checked reading of a header's fields.
class Fields {
public:
    Fields(const std::string& data, size_t begin, size_t end) : d_(data), pos_(begin), end_(end) {}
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

bool skipData(std::FILE* f, uint64_t size) {
    return size <= uint64_t(INT64_MAX) && ::fseeko(f, off_t(size), SEEK_CUR) == 0;
}

// True when the extra area (the last `extraSize` bytes of the header) holds an encryption record.
bool hasEncryptionRecord(const std::string& header, uint64_t extraSize) {
    if (extraSize > header.size())
        return false;
    Fields extra(header, header.size() - size_t(extraSize), header.size());
    uint64_t size = 0, type = 0;
    while (extra.vint(size)) {
        const size_t start = extra.pos();
        if (!extra.vint(type))
            return false;
        if (type == 0x01)
            return true;
        if (size < extra.pos() - start || !extra.skip(size - (extra.pos() - start)))
            return false;
    }
    return false;
}

void readRar5(std::FILE* f, ArchiveIndex& index) {
    for (;;) {
        unsigned char crc[4];
        if (std::fread(crc, 1, 4, f) != 4)
            return;
        uint64_t size = 0;
        bool sized = false;
        for (int i = 0; i < 3 && !sized; ++i) {
            const int c = std::fgetc(f);
            if (c == EOF)
                return;
            size |= uint64_t(c & 0x7F) << (7 * i);
            sized = !(c & 0x80);
        }
        if (!sized || size == 0 || size > kMaxRar5Header)
            return;
        std::string header(size_t(size), '\0');
        if (std::fread(header.data(), 1, header.size(), f) != header.size())
            return;

        Fields h(header, 0, header.size());
        uint64_t type = 0, flags = 0, extraSize = 0, dataSize = 0;
        if (!h.vint(type) || !h.vint(flags))
            return;
        if ((flags & 0x0001) && !h.vint(extraSize))
            return;
        if ((flags & 0x0002) && !h.vint(dataSize))
            return;
        if (type == 4) {  // archive encryption header: every later header is encrypted
            index.headersEncrypted = true;
            return;
        }
        if (type == 5)
            return;  // end of archive
        if (type == 2) {
            IndexedEntry e;
            uint64_t fileFlags = 0, ignored = 0, value = 0, nameLength = 0;
            if (!h.vint(fileFlags) || !h.vint(ignored) || !h.vint(ignored))
                return;
            if ((fileFlags & 0x0002) && !h.skip(4))
                return;
            if (fileFlags & 0x0004) {
                if (!h.le(4, value))
                    return;
                e.hasCrc = true;
                e.crc = uint32_t(value);
            }
            if (!h.vint(ignored) || !h.vint(ignored) || !h.vint(nameLength))
                return;
            if (!h.text(nameLength, e.name))
                return;
            e.encrypted = hasEncryptionRecord(header, extraSize);
            index.entries.push_back(e);
        }
        if (!skipData(f, dataSize))
            return;
    }
}

void readRar4(std::FILE* f, ArchiveIndex& index) {
    for (;;) {
        unsigned char base[7];
        if (std::fread(base, 1, 7, f) != 7)
            return;
        const unsigned type = base[2];
        const unsigned flags = base[3] | unsigned(base[4]) << 8;
        const size_t headSize = base[5] | size_t(base[6]) << 8;
        if (headSize < 7)
            return;
        std::string header(reinterpret_cast<const char*>(base), 7);
        header.resize(headSize);
        if (std::fread(header.data() + 7, 1, headSize - 7, f) != headSize - 7)
            return;
        Fields h(header, 7, header.size());
        uint64_t dataSize = 0;
        if (type == 0x73 && (flags & 0x0080)) {  // archive header: block headers encrypted
            index.headersEncrypted = true;
            return;
        }
        if (type == 0x7B)
            return;  // end of archive
        if (type == 0x74) {
            IndexedEntry e;
            uint64_t packLow = 0, crc = 0, nameSize = 0, packHigh = 0, ignored = 0;
            if (!h.le(4, packLow) || !h.skip(4 + 1) || !h.le(4, crc) || !h.skip(4 + 1 + 1) ||
                !h.le(2, nameSize) || !h.skip(4))
                return;
            if ((flags & 0x0100) && (!h.le(4, packHigh) || !h.le(4, ignored)))
                return;
            std::string name;
            if (!h.text(nameSize, name))
                return;
            bool ascii = !(flags & 0x0200);  // not the two-encoding form
            for (char c : name)
                ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            if (ascii)
                e.name = name;
            e.hasCrc = true;
            e.crc = uint32_t(crc);
            e.encrypted = (flags & 0x0004) != 0;
            index.entries.push_back(e);
            dataSize = packLow | packHigh << 32;
        } else if (flags & 0x8000) {
            if (!h.le(4, dataSize))
                return;
        }
        if (!skipData(f, dataSize))
            return;
    }
}

}  // namespace

ArchiveIndex readArchiveIndex(const std::string& path) {
    ArchiveIndex index;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return index;
    unsigned char signature[8] = {};
    const size_t n = std::fread(signature, 1, 8, f);
    if (n == 8 && std::memcmp(signature, kRar5Signature, 8) == 0) {
        readRar5(f, index);
    } else if (n >= 7 && std::memcmp(signature, kRar4Signature, 7) == 0 &&
               ::fseeko(f, 7, SEEK_SET) == 0) {
        readRar4(f, index);
    }
    std::fclose(f);
    return index;
}

}  // namespace zkunrar
