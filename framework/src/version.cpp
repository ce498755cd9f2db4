/*
 * Converts a version between dotted text and four 32-bit numbers. Parsing trims surrounding blanks
 * and takes one to four optionally signed numbers, while printing writes all four.
 */
#include "zko/version.h"

#include <cstdio>
#include <limits>

namespace zko {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// Missing parts stay 0, so "1.2" reads as 1.2.0.0. Numbers are stored as they are parsed: "1.2.x"
// returns false with 1 and 2 already in place, so callers must go by the result.
bool Version::fromString(const std::string& text) {
    for (int32_t& n : number)
        n = 0;
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    if (begin == end)
        return false;

    size_t i = begin;
    for (int part = 0;; ++part) {
        if (part == 4)
            return false;  // a fifth number, or a trailing "."
        bool negative = false;
        if (i < end && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        if (i == end || !isDigit(text[i]))
            return false;
        int64_t value = 0;
        while (i < end && isDigit(text[i])) {
            value = value * 10 + (text[i] - '0');
            // Tested after each digit, so long input cannot overflow value. The extra 1 lets
            // -2147483648 through; the same digits without a minus fail the range test below.
            if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
                return false;
            ++i;
        }
        if (negative)
            value = -value;
        if (value > std::numeric_limits<int32_t>::max() ||
            value < std::numeric_limits<int32_t>::min())
            return false;
        number[part] = static_cast<int32_t>(value);
        if (i == end)
            return true;
        if (text[i] != '.')
            return false;
        ++i;
    }
}

std::string Version::toString() const {
    // Four numbers of at most 11 characters, three dots and the terminator need 48.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", static_cast<int>(number[0]),
                  static_cast<int>(number[1]), static_cast<int>(number[2]),
                  static_cast<int>(number[3]));
    return buffer;
}

}  // namespace zko
