#pragma once

#include <cstdint>
#include <string>

namespace zko {

// A four-number version, most significant first.
struct Version {
    int32_t number[4] = {0, 0, 0, 0};

    Version() = default;
    Version(int32_t a, int32_t b, int32_t c, int32_t d) : number{a, b, c, d} {}

    // Parses "a.b.c.d": one to four signed decimal integers separated by "." (blanks around the
    // text are ignored). All four numbers are set: the given ones, then 0 for the missing ones.
    // Returns false for empty text, more than four numbers, a number outside 32 bits or any other
    // character; the numbers read before the fault are kept and the rest are 0.
    bool fromString(const std::string& text);
    // "a.b.c.d" with signed decimals.
    std::string toString() const;

    friend bool operator==(const Version& a, const Version& b) {
        for (int i = 0; i < 4; ++i)
            if (a.number[i] != b.number[i])
                return false;
        return true;
    }
    friend bool operator!=(const Version& a, const Version& b) { return !(a == b); }
};

}  // namespace zko
