#pragma once

#include <cstddef>
#include <cstdint>

namespace zkrar {

// The CRC32 of the archive format (reflected polynomial 0xEDB88320, the one of zip and gzip).
// Start with crc = 0 and feed the data in pieces: crc = crc32Update(crc, piece, size). Uses the
// processor's carry-less multiplication where it has it (many GB/s).
uint32_t crc32Update(uint32_t crc, const void* data, size_t size);

}  // namespace zkrar
