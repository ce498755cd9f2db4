/*
 * Makes text taken from an archive printable on one line. Both public functions walk the bytes,
 * ask controlAt for the length of a control character, copy ordinary bytes and hex-escape the
 * rest; displayName first checks whether a name needs quoting at all.
 */
#include "message_text.h"

#include <cstdio>

namespace zkunrar {
namespace {

// Bytes of the control character at text[i], or 0.
size_t controlAt(const std::string& text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F)
        return 1;
    if (c == 0xC2 && i + 1 < text.size()) {
        const auto d = static_cast<unsigned char>(text[i + 1]);
        if (d >= 0x80 && d <= 0x9F)
            return 2;
    }
    return 0;
}

void appendHex(std::string& out, unsigned char c) {
    // Room for four characters, such as \x1B, and the terminating null.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
}

}  // namespace

std::string escapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t n = controlAt(text, i);
        if (n == 0) {
            out += text[i];
            continue;
        }
        for (size_t k = 0; k < n; ++k)
            appendHex(out, static_cast<unsigned char>(text[i + k]));
        // The loop adds the last step, so a two-byte control moves i by 2.
        i += n - 1;
    }
    return out;
}

std::string displayName(const std::string& name) {
    bool plain = name.empty() || name[0] != '"';
    for (size_t i = 0; plain && i < name.size(); ++i)
        plain = controlAt(name, i) == 0;
    if (plain)
        return name;
    std::string out = "\"";
    for (size_t i = 0; i < name.size(); ++i) {
        const size_t n = controlAt(name, i);
        if (n == 0) {
            if (name[i] == '"' || name[i] == '\\')
                out += '\\';
            out += name[i];
            continue;
        }
        for (size_t k = 0; k < n; ++k)
            appendHex(out, static_cast<unsigned char>(name[i + k]));
        i += n - 1;
    }
    return out + "\"";
}

}  // namespace zkunrar
