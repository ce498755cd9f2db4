#pragma once
// The highest statement serial accepted so far, per signing key id and center name: what stops a
// replayed older center, from the same server or a stale mirror, after a restart too. The file is
// text, one line per pair: "<key id> <serial> <center name>" (the name may be empty). Writing it
// atomically is the caller's part.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace zktrust {

class SerialMemory {
public:
    // The highest serial remembered for the pair; 0 when none is.
    uint64_t highest(const std::string& keyId, const std::string& center) const;
    // True when `serial` may be accepted: not below the remembered one (the same serial again is
    // a repeated check).
    bool admits(const std::string& keyId, const std::string& center, uint64_t serial) const;
    // Remembers `serial` when it is higher than the remembered one.
    void remember(const std::string& keyId, const std::string& center, uint64_t serial);

    std::string format() const;
    // False for a text that is not of the form; `out` then holds the lines read before.
    static bool parse(const std::string& text, SerialMemory& out);

private:
    std::map<std::pair<std::string, std::string>, uint64_t> serials_;
};

}  // namespace zktrust
