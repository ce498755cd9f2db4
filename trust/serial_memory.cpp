/*
 * Keeps a map from a pair of key id and center name to the highest serial seen, and turns it into
 * text and back. A caller asks admits() first and calls remember() once it has accepted the
 * serial, since admits() changes nothing. parse() rebuilds the map through remember(), so of two
 * lines for one pair the higher serial stays.
 */
#include "trust/serial_memory.h"

namespace zktrust {

uint64_t SerialMemory::highest(const std::string& keyId, const std::string& center) const {
    auto found = serials_.find({keyId, center});
    return found == serials_.end() ? 0 : found->second;
}

bool SerialMemory::admits(const std::string& keyId, const std::string& center,
                          uint64_t serial) const {
    return serial >= highest(keyId, center);
}

void SerialMemory::remember(const std::string& keyId, const std::string& center, uint64_t serial) {
    uint64_t& known = serials_[{keyId, center}];
    if (serial > known)
        known = serial;
}

std::string SerialMemory::format() const {
    std::string text;
    for (const auto& entry : serials_)
        text += entry.first.first + " " + std::to_string(entry.second) + " " + entry.first.second +
                "\n";
    return text;
}

bool SerialMemory::parse(const std::string& text, SerialMemory& out) {
    out.serials_.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        const size_t first = line.find(' ');
        // Only the first two blanks separate fields, so the rest of the line, further blanks
        // included, is the center name. Without a first blank, npos is handed on and refused
        // below.
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (first == 0 || second == std::string::npos)
            return false;
        const std::string keyId = line.substr(0, first);
        const std::string digits = line.substr(first + 1, second - first - 1);
        if (digits.empty() || digits.size() > 20)
            return false;
        uint64_t serial = 0;
        for (char c : digits) {
            // Tested before multiplying, so the value can't wrap: 18446744073709551615 passes,
            // while a last digit of 6 is refused.
            if (c < '0' || c > '9' || serial > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
                return false;
            serial = serial * 10 + static_cast<uint64_t>(c - '0');
        }
        out.remember(keyId, line.substr(second + 1), serial);
    }
    return true;
}

}  // namespace zktrust
