#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zkunrar {

// What the block headers of a RAR 4 or RAR 5 archive say about each file entry, read by the tool
// itself. libarchive does not check the CRC of stored RAR entries and reports encrypted RAR 5
// entries only as a decoding error; the index lets the tool do both properly, and lets it copy
// the data of stored entries straight from the archive.
struct IndexedEntry {
    // The stored name when it can be compared with the name libarchive reports: UTF-8 for RAR 5,
    // plain ASCII for RAR 4; empty otherwise.
    std::string name;
    bool encrypted = false;
    bool hasCrc = false;
    uint32_t crc = 0;  // CRC32 of the unpacked data
    // The store method: the data area holds the file's bytes as they are.
    bool stored = false;
    // The header gives the unpacked size (RAR 5 may mark it unknown).
    bool sizeKnown = false;
    uint64_t unpackedSize = 0;
    // The data area: where it starts in the archive and how many bytes it has.
    uint64_t dataOffset = 0;
    uint64_t dataSize = 0;
    // The data area is the whole content of a regular file: stored, not encrypted, not solid,
    // not continued from or into another volume, not a link (RAR 5: no link record; RAR 4: not
    // a Unix symbolic link) nor a directory, the unpacked size known and equal to the data
    // size.
    bool direct = false;
};

// Bytes of the archive the caller holds in memory: `size` bytes from `offset` at `data`.
struct ArchivePiece {
    const void* data = nullptr;
    uint64_t offset = 0;
    size_t size = 0;
};

// The file headers of a RAR 4 or RAR 5 archive, read as far as they are asked for: the n-th
// entry libarchive returns is the n-th here. The headers come from the piece the caller passes
// when they lie in it (libarchive has just read them there), otherwise with pread from the
// archive (the file offset is left alone), skipping the data. Reading stops at the first header
// that cannot be read; a file that is not a RAR archive has no entries.
class ArchiveIndex {
public:
    ArchiveIndex();  // no archive: no entries
    explicit ArchiveIndex(int fd);
    ArchiveIndex(ArchiveIndex&&) noexcept;
    ArchiveIndex& operator=(ArchiveIndex&&) noexcept;
    ~ArchiveIndex();

    // The entry of number `n` (from 0), its headers read first; null when the archive has no
    // such file header. `atHand` is used during the call only.
    const IndexedEntry* entry(size_t n, const ArchivePiece& atHand = {});
    // The entries read so far, in archive order.
    const std::vector<IndexedEntry>& entries() const { return entries_; }
    // Whether the block headers are encrypted (every header read first).
    bool headersEncrypted(const ArchivePiece& atHand = {});

private:
    class Reader;
    // Reads up to the next file header: false when there is none (the end, or a header that
    // cannot be read). The format's steps read one block header each and set `added` when it
    // was a file header.
    bool next();
    bool nextRar5(bool& added);
    bool nextRar4(bool& added);

    std::unique_ptr<Reader> reader_;
    int format_ = 0;  // 4 or 5 once the signature is read; -1 when there is nothing to read
    bool solidOrVolume_ = false;
    bool headersEncrypted_ = false;
    std::vector<IndexedEntry> entries_;
};

}  // namespace zkunrar
