#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zkunrar {

// What the block headers of a RAR 4 or RAR 5 archive say about each file entry, read by the tool
// itself. libarchive does not check the CRC of stored RAR entries and reports encrypted RAR 5
// entries only as a decoding error; the index lets the tool do both properly.
struct IndexedEntry {
    // The stored name when it can be compared with the name libarchive reports: UTF-8 for RAR 5,
    // plain ASCII for RAR 4; empty otherwise.
    std::string name;
    bool encrypted = false;
    bool hasCrc = false;
    uint32_t crc = 0;  // CRC32 of the unpacked data
};

struct ArchiveIndex {
    bool headersEncrypted = false;
    // File headers in archive order: the n-th entry libarchive returns is the n-th here. Stops
    // at the first header that cannot be read.
    std::vector<IndexedEntry> entries;
};

// Reads the block headers of the archive at `path`, skipping the data. Gives an empty index for
// files that are not RAR archives.
ArchiveIndex readArchiveIndex(const std::string& path);

}  // namespace zkunrar
