// RAR 4 archives of stored entries, which the RAR writer (RAR 5 only) does not make: for the
// tools' tests and the data of the tools' benchmark. An archive is start(), then entry() for
// each entry, then end().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crc32.h"

namespace zkrar4 {

// `value` as `bytes` bytes, least significant first.
inline void putLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += char((value >> (8 * i)) & 0xFF);
}

// A header block: its CRC (the low 16 bits of the CRC32 of what follows it), then `afterCrc`.
inline std::string block(const std::string& afterCrc) {
    std::string out;
    putLe(out, zkrar::crc32Update(0, afterCrc.data(), afterCrc.size()) & 0xFFFF, 2);
    return out + afterCrc;
}

// The signature and the main header.
inline std::string start() {
    std::string main;
    putLe(main, 0x73, 1);
    putLe(main, 0, 2);
    putLe(main, 13, 2);
    putLe(main, 0, 6);
    return std::string("Rar!\x1A\x07\x00", 7) + block(main);
}

// The header of one entry (Unix host, 2000-01-01, the CRC32 of the data), then its data (none
// for a directory).
inline std::string entry(const std::string& name, const std::string& data, bool directory) {
    std::string file;
    putLe(file, 0x74, 1);
    putLe(file, 0x8000 | (directory ? 0xE0 : 0), 2);
    putLe(file, 32 + name.size(), 2);
    putLe(file, data.size(), 4);  // packed
    putLe(file, data.size(), 4);  // unpacked
    putLe(file, 3, 1);            // Unix
    putLe(file, zkrar::crc32Update(0, data.data(), data.size()), 4);
    putLe(file, 0x28210000, 4);  // 2000-01-01, DOS time
    putLe(file, 20, 1);          // version 2.0
    putLe(file, 0x30, 1);        // stored
    putLe(file, name.size(), 2);
    putLe(file, directory ? 040755 : 0100644, 4);
    return block(file + name) + data;
}

// The end of the archive.
inline std::string end() {
    return std::string("\xC4\x3D\x7B\x00\x40\x07\x00", 7);
}

// A whole archive of `entries`, each a name and its data; a name ending in "/" is a directory.
inline std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = start();
    for (auto [name, data] : entries) {
        const bool directory = !name.empty() && name.back() == '/';
        if (directory)
            name.pop_back();
        out += entry(name, data, directory);
    }
    return out + end();
}

}  // namespace zkrar4
