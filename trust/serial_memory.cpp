/*
 * Keeps the accepted serials as a flat list of lines and turns that list into text and back.
 * Parsing stores lines as they come, so one sequence may span several of them; the lookup settles
 * this by scanning for the highest, and storing a new serial folds them into one. A caller
 * restores the list with parse, asks highest or calls remember, and writes out the result of
 * format when remember returns true.
 */
#include "trust/serial_memory.h"

#include <algorithm>

namespace zktrust {
namespace {

constexpr char kKeyListField[] = "keylist";

// Upper-case digits are refused, so a digest has one spelling and can be compared as text.
bool isDigest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool parseSerial(const std::string& digits, uint64_t& serial) {
    if (digits.empty() || digits.size() > 20)
        return false;
    serial = 0;
    for (char c : digits) {
        // Tests before multiplying, so the value cannot wrap: with 1844674407370955161 read so
        // far, a last digit 5 gives exactly UINT64_MAX, while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (c < '0' || c > '9' || serial > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
            return false;
        serial = serial * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

// The match goes one way: an empty center takes in lines of any center, but a named center does
// not take in a line stored without one.
bool SerialMemory::inSequence(const Line& line, const std::string& center, Kind kind) const {
    return line.kind == kind && (center.empty() || line.center == center);
}

SerialMemory::Accepted SerialMemory::highest(const std::string& center, Kind kind) const {
    Accepted best;
    for (const Line& line : lines_) {
        if (!inSequence(line, center, kind))
            continue;
        // On equal serials a line with a digest replaces one without, so the order of the lines
        // cannot hide a known digest.
        if (!best.known || line.accepted.serial > best.serial ||
            (line.accepted.serial == best.serial && best.digest.empty()))
            best = line.accepted;
    }
    return best;
}

bool SerialMemory::remember(const std::string& center, const Accepted& accepted, Kind kind) {
    const Accepted known = highest(center, kind);
    // With serial 7 and a digest remembered, 6 and another 7 are refused and 8 is taken; without a
    // digest, 7 is taken once more to fill it in.
    if (known.known && (accepted.serial < known.serial ||
                        (accepted.serial == known.serial && !known.digest.empty())))
        return false;
    // The sequence becomes one line: the older lines it held are below it.
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                [&](const Line& line) { return inSequence(line, center, kind); }),
                 lines_.end());
    Line line;
    line.kind = kind;
    line.center = center;
    line.accepted = accepted;
    line.accepted.known = true;
    lines_.push_back(line);
    return true;
}

std::string SerialMemory::format() const {
    std::string text;
    for (const Line& line : lines_) {
        text += (line.kind == Kind::KeyList ? std::string(kKeyListField) : line.accepted.keyId) +
                " " + std::to_string(line.accepted.serial) + " " + line.center;
        if (!line.accepted.digest.empty())
            text += " " + line.accepted.digest;
        text += "\n";
    }
    return text;
}

// Clears `out` first; after a false return it holds the lines read before the bad one.
bool SerialMemory::parse(const std::string& text, SerialMemory& out) {
    out.lines_.clear();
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
        // Passes npos on when there is no first blank, since npos + 1 would wrap to 0 and search
        // from the start.
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (first == 0 || second == std::string::npos)
            return false;
        Line read;
        read.accepted.known = true;
        const std::string keyId = line.substr(0, first);
        if (keyId == kKeyListField)
            read.kind = Kind::KeyList;
        else
            read.accepted.keyId = keyId;
        if (!parseSerial(line.substr(first + 1, second - first - 1), read.accepted.serial))
            return false;
        // The center name has no blanks; a digest follows it after one.
        std::string rest = line.substr(second + 1);
        const size_t blank = rest.find(' ');
        if (blank != std::string::npos) {
            read.accepted.digest = rest.substr(blank + 1);
            rest.resize(blank);
            if (!isDigest(read.accepted.digest))
                return false;
        }
        read.center = rest;
        out.lines_.push_back(read);
    }
    return !out.lines_.empty();
}

}  // namespace zktrust
