#pragma once
// The decision on a signed version list: is its signature from a trusted key, its statement
// readable, unexpired, not older than what was accepted before, and for the expected center?
// Shared by the update check and the publisher's own verification of a center.

#include <cstdint>
#include <string>
#include <vector>

#include "trust/minisign.h"
#include "trust/serial_memory.h"
#include "trust/statement.h"

namespace zktrust {

enum class Verdict {
    Accepted,
    Unsigned,             // no signature file
    SignatureUnreadable,  // a signature file that is not one
    UntrustedKey,
    BadSignature,       // the file is not the one signed
    BadTrustedComment,  // the statement is not the one signed
    StatementUnreadable,
    Expired,
    Replayed,      // a serial below the highest accepted for this center
    SerialReused,  // the highest serial accepted, but another publication under it
    WrongCenter,
    KeyListRefused  // signed by a key of the center's key list, which is refused
};

struct CenterCheck {
    Verdict verdict = Verdict::Unsigned;
    std::string reason;  // for the log line; empty when accepted
    Statement statement;
    std::string keyId;   // keyIdText of the signer, once known
    std::string digest;  // what the memory keeps of the publication (SHA-256 hex), once signed
};

// The memory's digest of a signed publication: SHA-256 of the signed file's prehash and the
// trusted comment, both covered by the signature.
std::string publicationDigest(const Prehash& hash, const std::string& trustedComment);

// `signatureText` is null when there is no signature file. `expectedCenter` empty: any center
// name is accepted, and the installation's one sequence of serials applies. `now`: seconds since
// 1970 (UTC).
CenterCheck checkVersionList(const std::vector<PublicKey>& keys, const std::string* signatureText,
                             const Prehash& hash, int64_t now, const SerialMemory& memory,
                             const std::string& expectedCenter);

// The registry archive at `path` against the accepted statement: its size and SHA-256, whole.
// False with the reason ("the registry archive (N bytes, SHA-256 H) is not the one the signed
// statement names (...)", or why it cannot be read).
bool registryMatchesStatement(const std::string& path, const Statement& statement,
                              std::string& reason);

// What the memory then remembers of an accepted check.
SerialMemory::Accepted acceptedOf(const CenterCheck& check);

}  // namespace zktrust
