#pragma once

#include <cstdint>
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

struct ArchiveIndex {
    bool headersEncrypted = false;
    // File headers in archive order: the n-th entry libarchive returns is the n-th here. Stops
    // at the first header that cannot be read.
    std::vector<IndexedEntry> entries;
};

// Reads the block headers of the archive open at `fd` (with pread: the file offset is left
// alone), skipping the data. Gives an empty index for files that are not RAR archives.
ArchiveIndex readArchiveIndex(int fd);

}  // namespace zkunrar
