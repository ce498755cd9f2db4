/*
 * Escapes text, scales sizes and orders versions, in three functions that share no state.
 */
#include "apps/zkhost/printable.h"

#include <cstdio>

namespace zkhost {

std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Escaping the backslash too keeps the output unambiguous: a newline becomes \x0a and a
        // backslash \x5c. Bytes from 0x80 up, such as UTF-8, pass unchanged.
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

bool lower(const zko::Version& a, const zko::Version& b) {
    for (int i = 0; i < 4; ++i) {
        if (a.number[i] != b.number[i])
            return a.number[i] < b.number[i];
    }
    return false;
}

std::string humanBytes(unsigned long long bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Stopping at unit 3 keeps the index inside units, so larger sizes stay in TiB; 1536 bytes
    // give 1.5 KiB.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace zkhost
