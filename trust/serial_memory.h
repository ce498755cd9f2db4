#pragma once
// The highest statement serial accepted so far: what stops a replayed older center, from the same
// server or a stale mirror, after a restart too. One sequence per center, whichever trusted key
// signed and whatever `center=` name the statement gives: the sequence of an installation that
// names its center ("trusted.center") is that name's, the one of an installation that names none
// holds every serial it accepted. A key list (trust/key_list.h) has its own sequence beside the
// version list's.
//
// The file is text, one line per sequence: "<key id> <serial> <center>[ <digest>]", the center
// name empty for an installation that names none, the digest (SHA-256 hex of what was signed)
// telling a repeated check of the same publication from another one under the same serial. Key
// lists' lines have "keylist" for the key id. Lines of older builds (one per key id and center,
// without digest) are read as part of the sequences they belong to. A text without any line is
// damaged: a file emptied by a crash or by hand would forget every serial. Writing the file
// atomically is the caller's part.

#include <cstdint>
#include <string>
#include <vector>

namespace zktrust {

class SerialMemory {
public:
    enum class Kind { VersionList, KeyList };
    struct Accepted {
        uint64_t serial = 0;
        std::string keyId;   // of the signer, as keyIdText prints it (empty when unknown)
        std::string digest;  // empty when unknown (a line of an older build)
        bool known = false;  // false: nothing was accepted in this sequence
    };
    // The highest accepted of the sequence of `center` ("": the installation names none, and
    // every line of the kind counts).
    Accepted highest(const std::string& center, Kind kind = Kind::VersionList) const;
    // Makes `accepted` the sequence's highest when its serial is higher than the remembered
    // one, or the same with no digest remembered. True when the memory changed.
    bool remember(const std::string& center, const Accepted& accepted,
                  Kind kind = Kind::VersionList);

    std::string format() const;
    // False for a text that is not of the form, or holds no line at all.
    static bool parse(const std::string& text, SerialMemory& out);

private:
    struct Line {
        Kind kind = Kind::VersionList;
        std::string center;
        Accepted accepted;
    };
    bool inSequence(const Line& line, const std::string& center, Kind kind) const;
    std::vector<Line> lines_;
};

}  // namespace zktrust
