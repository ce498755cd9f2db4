#pragma once
// The statement that a signed version list carries in its trusted comment: one line of
// blank-separated key=value pairs, e.g.
//   serial=12 expires=2027-01-31T00:00:00Z registry-size=5123 registry-sha256=<64 hex> center=x
// serial, expires, registry-size and registry-sha256 are required; center is optional, and so is
// rollout=PERCENT (0 to 100: the share of installations the center's newer versions are released
// to; without it, all). Keys this
// reader does not know are ignored, so the statement can grow; a known key given twice is an
// error, as is a pair without "=".

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trust/sha256.h"

namespace zktrust {

struct Statement {
    uint64_t serial = 0;
    int64_t expires = 0;  // seconds since 1970-01-01T00:00:00Z
    int64_t registrySize = 0;
    Sha256Digest registrySha256{};
    std::string center;  // empty when the statement names none
    int rollout = -1;    // the rollout's percentage; -1 when the statement gives none
};

// False, with the reason in `error` when it is not null, for a statement that is not of the form.
bool parseStatement(const std::string& text, Statement& out, std::string* error = nullptr);
// The statement's line, in the order above (center only when not empty).
std::string formatStatement(const Statement& statement);

// Reads a line of blank-separated key=value pairs in order: `take(key, value)` for each pair whose
// key is one of `known` (others are skipped), until it returns false. False, with the reason in
// `error`, for a pair without "=" or without a key, for a known key given twice, and when `take`
// refused (it sets `error` then). Shared by the statement and the key list's first line.
bool readPairs(const std::string& line, const std::vector<std::string>& known,
               const std::function<bool(const std::string& key, const std::string& value)>& take,
               std::string* error);
// A decimal number of at most `max`, digits only.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out);

// "YYYY-MM-DDTHH:MM:SSZ" (UTC) and back. The parser accepts exactly that form.
bool parseUtcTime(const std::string& text, int64_t& seconds);
std::string formatUtcTime(int64_t seconds);

}  // namespace zktrust
