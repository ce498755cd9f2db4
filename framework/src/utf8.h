#pragma once

#include <cstdint>
#include <string>

namespace zko::detail {

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), storing its code point; 0 when the
// bytes there are not well-formed (overlong, surrogate, beyond U+10FFFF, truncated, stray byte).
size_t utf8SequenceLength(const std::string& text, size_t i, uint32_t* codePoint);
// Appends the UTF-8 form of a code point; surrogates and values beyond U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace zko::detail
