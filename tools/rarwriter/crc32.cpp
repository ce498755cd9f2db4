#include "crc32.h"

#include <libdeflate.h>

namespace zkrar {

uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
    // libdeflate picks the fastest code the processor has (carry-less multiplication where
    // available); its length is a size_t, so no splitting is needed.
    return libdeflate_crc32(crc, data, size);
}

}  // namespace zkrar
