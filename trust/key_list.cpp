/*
 * Adds a layer of root keys above the check of a version list: a threshold of trusted roots signs
 * a list of online keys, and one of those signs the version list. The parsers read the trusted
 * keys, the key list and its signatures; the check of the key list counts distinct roots and then
 * applies expiry and serial rules like those for version lists. The combined decision first asks
 * whether the signature needs a key list at all, then hands the version list check either the
 * roots or the listed keys. Serials of key lists and version lists are looked up separately.
 */
#include "trust/key_list.h"

#include <cstring>
#include <set>

#include "trust/statement.h"

namespace zktrust {
namespace {

constexpr char kUntrusted[] = "untrusted comment: ";

bool fail(std::string* error, const std::string& reason) {
    if (error)
        *error = reason;
    return false;
}

// Compares the key as well as the id, because an id is a random number stored beside the key (see
// generateKeyPair) and does not prove that two keys are the same.
bool sameKey(const PublicKey& a, const PublicKey& b) {
    return a.id == b.id && a.key == b.key;
}

}  // namespace

bool isThresholdLine(const std::string& line) {
    return line.compare(0, 10, "threshold=") == 0;
}

// Separates the threshold line from the rest and leaves the rest to parsePublicKeys. The reasons
// are written to follow a plural subject supplied by the caller, as in "give threshold= twice".
// `out` may be partly filled when the result is false.
bool parseTrustedKeys(const std::string& text, TrustedKeys& out, std::string* error) {
    out = TrustedKeys();
    std::string keys;
    bool thresholdGiven = false;
    uint64_t threshold = 1;
    for (const std::string& line : textLines(text)) {
        if (!isThresholdLine(line)) {
            keys += line + "\n";
            continue;
        }
        if (thresholdGiven)
            return fail(error, "give threshold= twice");
        thresholdGiven = true;
        if (!parseUnsigned(line.substr(10), UINT64_MAX, threshold) || threshold < 1)
            return fail(error, "give " + line + ", which is no number from 1");
    }
    if (!parsePublicKeys(keys, out.keys))
        return fail(error, "hold no minisign public key");
    // Can be tested only after the keys are read, since the threshold line may stand anywhere in
    // the file: threshold=3 with 2 keys is refused. It also means the narrowing cast below loses
    // nothing.
    if (threshold > out.keys.size())
        return fail(error, "give the threshold " + std::to_string(threshold) + ", above the " +
                               std::to_string(out.keys.size()) + " key(s) they hold");
    out.threshold = static_cast<unsigned>(threshold);
    return true;
}

bool parseKeyList(const std::string& text, KeyList& out, std::string* error) {
    out = KeyList();
    if (text.size() > kMaxKeyListBytes)
        return fail(error, "it is larger than " + std::to_string(kMaxKeyListBytes) + " bytes");
    const std::vector<std::string> all = textLines(text);
    size_t i = 0;
    while (i < all.size() && all[i].empty())
        ++i;
    // The end is tested first, so that a blank file does not index past the last line. A file that
    // begins with a key's comment line is an ordinary public-key file without a statement.
    if (i == all.size() || all[i].compare(0, std::strlen(kUntrusted), kUntrusted) == 0)
        return fail(error, "it has no statement (serial=N expires=T) before its keys");
    std::set<std::string> seen;
    const bool read = readPairs(
        all[i], {"serial", "expires"},
        [&](const std::string& key, const std::string& value) {
            // Noted here because a missing pair would otherwise leave its field at 0 without an
            // error; the loop after this reports it.
            seen.insert(key);
            if (key == "serial" && !parseUnsigned(value, UINT64_MAX, out.serial))
                return fail(error, "serial=" + value + " is no number");
            if (key == "expires" && !parseUtcTime(value, out.expires))
                return fail(error, "expires=" + value + " is no UTC time (YYYY-MM-DDTHH:MM:SSZ)");
            return true;
        },
        error);
    if (!read)
        return false;
    for (const char* required : {"serial", "expires"})
        if (!seen.count(required))
            return fail(error, std::string("its statement has no ") + required + "=");
    std::string keys;
    // Starts after the statement line, which parsePublicKeys would reject as a bad key.
    for (++i; i < all.size(); ++i)
        keys += all[i] + "\n";
    if (!parsePublicKeys(keys, out.keys))
        return fail(error, "it holds no online key, or a line that is none");
    return true;
}

// Writes the form parseKeyList reads, statement first. The roots sign these exact bytes, so the
// text has to be stored unchanged once signed.
std::string formatKeyList(const KeyList& list) {
    std::string text =
        "serial=" + std::to_string(list.serial) + " expires=" + formatUtcTime(list.expires) + "\n";
    for (const PublicKey& key : list.keys)
        text += formatPublicKey(key);
    return text;
}

bool parseSignatures(const std::string& text, std::vector<Signature>& out, std::string* error) {
    out.clear();
    const std::vector<std::string> all = textLines(text);
    size_t i = 0;
    while (true) {
        while (i < all.size() && all[i].empty())
            ++i;
        if (i == all.size())
            break;
        // A signature takes four lines in a row. With 9 lines, the fifth blank, the second
        // signature starts at index 5 and 5 + 4 = 9 still fits; with 8 lines it is cut short.
        if (i + 4 > all.size())
            return fail(error, "a signature cut short");
        const std::string one =
            all[i] + "\n" + all[i + 1] + "\n" + all[i + 2] + "\n" + all[i + 3] + "\n";
        Signature signature;
        std::string why;
        // parseSignature wants a text of one signature with nothing but blanks after it, hence the
        // four lines joined again. The number in the reason counts from 1.
        if (!parseSignature(one, signature, &why))
            return fail(error, "signature " + std::to_string(out.size() + 1) + " is " + why);
        out.push_back(signature);
        i += 4;
    }
    if (out.empty())
        return fail(error, "no minisign signature");
    return true;
}

KeyListCheck checkKeyList(const TrustedKeys& roots, const std::string& text,
                          const std::string& signatures, int64_t now, const SerialMemory& memory,
                          const std::string& expectedCenter) {
    KeyListCheck out;
    auto refuse = [&out](KeyListVerdict verdict, const std::string& reason) {
        out.verdict = verdict;
        out.reason = reason;
        return out;
    };
    std::string error;
    if (!parseKeyList(text, out.list, &error))
        return refuse(KeyListVerdict::Unreadable, "the key list is unreadable: " + error);
    std::vector<Signature> parsed;
    if (signatures.size() > kMaxKeyListBytes || !parseSignatures(signatures, parsed, &error))
        return refuse(
            KeyListVerdict::Unreadable,
            "the key list's signatures are unreadable: " +
                (signatures.size() > kMaxKeyListBytes ? std::string("too large") : error));
    // Hashes the text as received, not a reformatted list, because the signatures cover the file's
    // bytes.
    Prehasher hasher;
    hasher.update(text.data(), text.size());
    const Prehash hash = hasher.finish();
    std::vector<PublicKey> counted;
    for (const Signature& signature : parsed) {
        PublicKey signer;
        // Signatures by unknown keys and signatures that do not verify are skipped, not fatal;
        // they just do not count. With a threshold of 2, signatures by roots A, A and B give 2 and
        // suffice, while A and A give 1 and do not.
        if (verify(roots.keys, signature, hash, &signer) != SignatureCheck::Valid)
            continue;
        bool known = false;
        for (const PublicKey& key : counted)
            known = known || sameKey(key, signer);
        if (known)
            continue;
        counted.push_back(signer);
        out.signers.push_back(keyIdText(signer.id));
    }
    const std::string serial = std::to_string(out.list.serial);
    // Comes before expiry and serial are judged, as the list's content carries no weight until
    // enough roots have signed it.
    if (counted.size() < roots.threshold)
        return refuse(KeyListVerdict::TooFewSigners,
                      "the key list (serial " + serial + ") has valid signatures of " +
                          std::to_string(counted.size()) + " of the " +
                          std::to_string(roots.threshold) + " trusted root key(s) it needs");
    if (out.list.expires <= now)
        return refuse(KeyListVerdict::Expired, "the key list (serial " + serial + ") expired at " +
                                                   formatUtcTime(out.list.expires));
    // The comments of the signatures are left out, so the same key list keeps its digest when
    // other roots sign it or the signatures change order. Otherwise it would be refused below as a
    // reused serial.
    out.digest = publicationDigest(hash, std::string());
    const SerialMemory::Accepted highest =
        memory.highest(expectedCenter, SerialMemory::Kind::KeyList);
    if (highest.known && out.list.serial < highest.serial)
        return refuse(KeyListVerdict::Replayed,
                      "the key list's serial " + serial + " is older than the key list serial " +
                          std::to_string(highest.serial) + " accepted before");
    if (highest.known && out.list.serial == highest.serial && !highest.digest.empty() &&
        highest.digest != out.digest)
        return refuse(KeyListVerdict::SerialReused,
                      "the key list's serial " + serial +
                          " was accepted before for another key list: a new key list needs a "
                          "higher serial");
    out.verdict = KeyListVerdict::Accepted;
    return out;
}

// Matches by key id without verifying anything, which is enough to choose the path: a bad
// signature under a root's id is refused by the check that follows. An unreadable signature gives
// false, so that checkVersionList reports it as unreadable.
bool needsKeyList(const TrustedKeys& roots, const std::string& signatureText) {
    Signature signature;
    if (!parseSignature(signatureText, signature))
        return false;
    if (roots.threshold > 1)
        return true;
    for (const PublicKey& key : roots.keys)
        if (key.id == signature.id)
            return false;
    return true;
}

CenterCheck checkSignedVersionList(const TrustedKeys& roots, const std::string* signatureText,
                                   const Prehash& hash, int64_t now, const SerialMemory& memory,
                                   const std::string& expectedCenter,
                                   const std::string* keyListText,
                                   const std::string* keyListSignatures, KeyListCheck* keyListCheck,
                                   const std::string& keyListProblem) {
    // The null test has to come first, as the text is dereferenced after it. Passing the roots
    // here does not bypass a threshold above 1: with one, needsKeyList is false only for an
    // unreadable signature, which checkVersionList refuses.
    if (!signatureText || !needsKeyList(roots, *signatureText))
        return checkVersionList(roots.keys, signatureText, hash, now, memory, expectedCenter);
    const std::vector<PublicKey> none;
    if (!keyListText || !keyListSignatures) {
        // Without a key list, only the roots could vouch for the signer.
        CenterCheck out = checkVersionList(roots.threshold > 1 ? none : roots.keys, signatureText,
                                           hash, now, memory, expectedCenter);
        // With a threshold above 1 no keys were passed, so even a root's signature came back as
        // untrusted. The loop finds out whether the signer is a root, to give that case a clearer
        // reason.
        if (out.verdict == Verdict::UntrustedKey && roots.threshold > 1) {
            bool root = false;
            Signature signature;
            // The result can be ignored, since needsKeyList returned true and so has already
            // parsed this text.
            parseSignature(*signatureText, signature);
            for (const PublicKey& key : roots.keys)
                root = root || key.id == signature.id;
            if (root)
                out.reason = "the version list is signed by the root key " + out.keyId +
                             " alone; with a threshold of " + std::to_string(roots.threshold) +
                             " an online key of the center's key list signs it";
        }
        if (out.verdict == Verdict::UntrustedKey && !keyListProblem.empty())
            out.reason += " (" + keyListProblem + ")";
        return out;
    }
    KeyListCheck list =
        checkKeyList(roots, *keyListText, *keyListSignatures, now, memory, expectedCenter);
    // Handed out before the verdict is looked at, so the caller also sees why a key list was
    // refused.
    if (keyListCheck)
        *keyListCheck = list;
    if (list.verdict != KeyListVerdict::Accepted) {
        CenterCheck out;
        Signature signature;
        if (parseSignature(*signatureText, signature))
            out.keyId = keyIdText(signature.id);
        out.verdict = Verdict::KeyListRefused;
        out.reason = "the version list is signed by the key " + out.keyId +
                     ", and the center's key list is refused: " + list.reason;
        return out;
    }
    // The listed keys replace the roots here; a root key that is not in the list cannot sign the
    // version list on this path.
    CenterCheck out =
        checkVersionList(list.list.keys, signatureText, hash, now, memory, expectedCenter);
    if (out.verdict == Verdict::UntrustedKey)
        out.reason = "the version list is signed by the key " + out.keyId +
                     ", which the key list (serial " + std::to_string(list.list.serial) +
                     ") does not name: revoked, or never listed";
    return out;
}

}  // namespace zktrust
