/*
 * Decides whether a version list may be accepted, through a chain of checks in which the first
 * failure sets the verdict and its reason. The statement is parsed only after verify has found the
 * signature valid, so expiry, center name and serial are read from signed text. The serial memory
 * is only read here; recording an accepted serial is left to the caller.
 */
#include "trust/center_check.h"

namespace zktrust {

CenterCheck checkVersionList(const std::vector<PublicKey>& keys, const std::string* signatureText,
                             const Prehash& hash, int64_t now, const SerialMemory& memory,
                             const std::string& expectedCenter) {
    CenterCheck out;
    // Returns a copy of `out` as filled so far, so a late refusal still carries the key id and the
    // statement.
    auto refuse = [&out](Verdict verdict, const std::string& reason) {
        out.verdict = verdict;
        out.reason = reason;
        return out;
    };
    if (!signatureText)
        return refuse(Verdict::Unsigned, "the version list is not signed");
    Signature signature;
    if (!parseSignature(*signatureText, signature))
        return refuse(Verdict::SignatureUnreadable, "the signature file is no minisign signature");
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
    std::string error;
    if (!parseStatement(signature.trustedComment, out.statement, &error))
        return refuse(Verdict::StatementUnreadable, "the signed statement is unreadable: " + error);
    // The second of expiry already counts as expired: with expires 1000, a `now` of 999 passes and
    // 1000 is refused.
    if (out.statement.expires <= now)
        return refuse(Verdict::Expired,
                      "the center expired at " + formatUtcTime(out.statement.expires));
    if (!expectedCenter.empty() && out.statement.center != expectedCenter)
        return refuse(Verdict::WrongCenter, "the center is named \"" + out.statement.center +
                                                "\", not \"" + expectedCenter + "\"");
    const uint64_t highest = memory.highest(out.keyId, out.statement.center);
    // An equal serial passes, so the same publication can be checked again: after 5, serial 5 is
    // accepted and 4 refused.
    if (out.statement.serial < highest)
        return refuse(Verdict::Replayed, "serial " + std::to_string(out.statement.serial) +
                                             " is older than serial " + std::to_string(highest) +
                                             " accepted before from key " + out.keyId);
    out.verdict = Verdict::Accepted;
    return out;
}

}  // namespace zktrust
