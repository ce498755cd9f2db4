/*
 * Decides whether a signed version list may be used, and whether a registry archive is the one its
 * statement names. The list's check runs from the signature to the signed statement, then to
 * expiry, center name and the serials remembered, and stops at the first refusal. Nothing in the
 * trusted comment is interpreted before its signature has been verified. The memory is only read
 * here: after an acceptance the caller can turn the result into an entry for it.
 */
#include "trust/center_check.h"

#include <cerrno>
#include <cstring>

#include "trust/sha256.h"

namespace zktrust {

std::string publicationDigest(const Prehash& hash, const std::string& trustedComment) {
    Sha256 sha;
    // The prehash has a fixed size, so the two parts can follow each other without a separator and
    // still not be confused.
    sha.update(hash.data(), hash.size());
    sha.update(trustedComment.data(), trustedComment.size());
    return toHex(sha.finish());
}

CenterCheck checkVersionList(const std::vector<PublicKey>& keys, const std::string* signatureText,
                             const Prehash& hash, int64_t now, const SerialMemory& memory,
                             const std::string& expectedCenter) {
    CenterCheck out;
    // Returns a copy of `out` as filled so far, so a refusal still carries the key id, digest or
    // statement found before it.
    auto refuse = [&out](Verdict verdict, const std::string& reason) {
        out.verdict = verdict;
        out.reason = reason;
        return out;
    };
    if (!signatureText)
        return refuse(Verdict::Unsigned, "the version list is not signed");
    Signature signature;
    std::string error;
    if (!parseSignature(*signatureText, signature, &error))
        return refuse(Verdict::SignatureUnreadable, "the signature file is " + error);
    out.keyId = keyIdText(signature.id);
    switch (verify(keys, signature, hash)) {
        case SignatureCheck::UnknownKey:
            return refuse(Verdict::UntrustedKey,
                          "the version list is signed by the untrusted key " + out.keyId);
        case SignatureCheck::BadSignature:
            return refuse(Verdict::BadSignature,
                          "the version list does not match its signature by key " + out.keyId);
        case SignatureCheck::BadTrustedComment:
            return refuse(Verdict::BadTrustedComment,
                          "the trusted comment does not match its signature by key " + out.keyId);
        case SignatureCheck::Valid:
            break;
    }
    out.digest = publicationDigest(hash, signature.trustedComment);
    if (!parseStatement(signature.trustedComment, out.statement, &error))
        return refuse(Verdict::StatementUnreadable, "the signed statement is unreadable: " + error);
    // A statement is already expired in the very second it names.
    if (out.statement.expires <= now)
        return refuse(Verdict::Expired,
                      "the center expired at " + formatUtcTime(out.statement.expires));
    if (!expectedCenter.empty() && out.statement.center != expectedCenter)
        return refuse(Verdict::WrongCenter, "the center is named \"" + out.statement.center +
                                                "\", not \"" + expectedCenter + "\"");
    const SerialMemory::Accepted highest = memory.highest(expectedCenter);
    const std::string from = highest.keyId.empty() ? "" : " from key " + highest.keyId;
    // With serial 7 remembered, 6 is refused as replayed, 8 passes, and 7 passes if its digest is
    // the same, so that fetching an unchanged list again succeeds. Serial 7 with another digest is
    // refused below; an entry remembered without a digest cannot be compared and lets 7 pass.
    if (highest.known && out.statement.serial < highest.serial)
        return refuse(Verdict::Replayed,
                      "serial " + std::to_string(out.statement.serial) + " is older than serial " +
                          std::to_string(highest.serial) + " accepted before" + from);
    if (highest.known && out.statement.serial == highest.serial && !highest.digest.empty() &&
        highest.digest != out.digest)
        return refuse(Verdict::SerialReused,
                      "serial " + std::to_string(out.statement.serial) + " was accepted before" +
                          from +
                          " for another publication: a new publication needs a higher serial");
    out.verdict = Verdict::Accepted;
    return out;
}

bool registryMatchesStatement(const std::string& path, const Statement& statement,
                              std::string& reason) {
    Sha256Digest digest{};
    long long size = 0;
    // Cleared so that the reason cannot quote an error left over from an earlier call; if it is
    // still 0 afterwards, no system text is added.
    errno = 0;
    if (!sha256File(path, digest, size)) {
        reason = "the registry " + path + " cannot be read" +
                 (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string());
        return false;
    }
    if (size != statement.registrySize || digest != statement.registrySha256) {
        reason = "the registry archive (" + std::to_string(size) + " bytes, SHA-256 " +
                 toHex(digest) + ") is not the one the signed statement names (" +
                 std::to_string(statement.registrySize) + " bytes, SHA-256 " +
                 toHex(statement.registrySha256) + ")";
        return false;
    }
    return true;
}

// Does not look at the verdict, so call it for an accepted check alone: the entry is marked known,
// and later serials are measured against it.
SerialMemory::Accepted acceptedOf(const CenterCheck& check) {
    SerialMemory::Accepted accepted;
    accepted.serial = check.statement.serial;
    accepted.keyId = check.keyId;
    accepted.digest = check.digest;
    accepted.known = true;
    return accepted;
}

}  // namespace zktrust
