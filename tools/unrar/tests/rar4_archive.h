#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crc32.h"

namespace zktest {

// A RAR 4 archive of stored entries, each a name and its data; a name ending in "/" is a
// directory. Header CRCs are right (the low 16 bits of the CRC32 of the header after its CRC).
inline std::string rar4Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto putLe = [](std::string& out, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    auto block = [&](const std::string& afterCrc) {
        std::string out;
        putLe(out, zkrar::crc32Update(0, afterCrc.data(), afterCrc.size()) & 0xFFFF, 2);
        return out + afterCrc;
    };
    std::string archive("Rar!\x1A\x07\x00", 7);
    std::string main;
    putLe(main, 0x73, 1);
    putLe(main, 0, 2);
    putLe(main, 13, 2);
    putLe(main, 0, 6);
    archive += block(main);
    for (auto [name, data] : entries) {
        const bool directory = !name.empty() && name.back() == '/';
        if (directory)
            name.pop_back();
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
        archive += block(file + name) + data;
    }
    return archive + std::string("\xC4\x3D\x7B\x00\x40\x07\x00", 7);  // end of archive
}

}  // namespace zktest
