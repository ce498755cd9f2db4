// Fuzz targets of the trust readers: a signature file and the decision on a signed version list,
// the signed statement, public-key files, secret-key files and the memory of accepted serials.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "trust/center_check.h"
#include "trust/key_list.h"
#include "trust/minisign.h"
#include "trust/serial_memory.h"
#include "trust/statement.h"

namespace zkfuzz {
namespace {

using namespace zktrust;

// The example center's public key (examples/keys/example-center.pub): the seeds of "signature"
// are the example center's version list signed by zkpublish with its secret half.
constexpr char kExampleKey[] = "RWRZNUBuibrrKiav3JLlm1KJVARqYGfLdll4Gnim551R/5kKiy0aHZVW";
// The moment the "signature" and "key_list" targets check at, 2027-01-15T00:00:00Z.
constexpr int64_t kNow = 1799971200;
// The password of the protected seed of "secret_key"; scrypt above this many operations is not
// run (its memory and time grow with them).
constexpr char kPassword[] = "fuzz";
constexpr uint64_t kMaxFuzzOpsLimit = 65536;

const PublicKey& exampleKey() {
    static const PublicKey key = [] {
        PublicKey k;
        ZK_FUZZ_CHECK(parsePublicKey(kExampleKey, k));
        return k;
    }();
    return key;
}

// Another Ed25519 key (from a fixed seed) under the example key's id.
const PublicKey& impostorKey() {
    static const PublicKey key = [] {
        PublicKey k;
        k.id = exampleKey().id;
        unsigned char seed[crypto_sign_SEEDBYTES] = {1, 2, 3};
        unsigned char secret[crypto_sign_SECRETKEYBYTES];
        ZK_FUZZ_CHECK(crypto_sign_seed_keypair(k.key.data(), secret, seed) == 0);
        return k;
    }();
    return key;
}

bool sameKey(const PublicKey& a, const PublicKey& b) {
    return a.id == b.id && a.key == b.key;
}

// The lines of a file as the readers split it: at "\n", one "\r" before it dropped (unless
// `keepReturns`).
std::vector<std::string> linesOf(const std::string& text, bool keepReturns = false) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!keepReturns && !line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string base64(const unsigned char* data, size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string keyLine(const PublicKey& key) {
    unsigned char raw[42] = {'E', 'd'};
    std::memcpy(raw + 2, key.id.data(), 8);
    std::memcpy(raw + 10, key.key.data(), 32);
    return base64(raw, sizeof raw);
}

Prehash prehashOf(const std::string& message) {
    Prehasher hasher;
    hasher.update(message.data(), message.size());
    return hasher.finish();
}

bool sameStatement(const Statement& a, const Statement& b) {
    return a.serial == b.serial && a.expires == b.expires && a.registrySize == b.registrySize &&
           a.registrySha256 == b.registrySha256 && a.center == b.center;
}

CenterCheck decide(const std::vector<PublicKey>& keys, const std::string& text, const Prehash& hash,
                   int64_t now, const SerialMemory& memory, const std::string& expectedCenter) {
    const CenterCheck check = checkVersionList(keys, &text, hash, now, memory, expectedCenter);
    ZK_FUZZ_CHECK((check.verdict == Verdict::Accepted) == check.reason.empty());
    return check;
}

SerialMemory rememberedAt(const std::string& center, uint64_t serial, const std::string& digest) {
    SerialMemory memory;
    SerialMemory::Accepted accepted;
    accepted.serial = serial;
    accepted.keyId = "1";
    accepted.digest = digest;
    ZK_FUZZ_CHECK(memory.remember(center, accepted));
    return memory;
}

// The decision on a signed version list, by its properties at the boundaries: an accepted one
// is refused an instant at or after its expiry and accepted a second before; below the
// remembered serial it is refused as replayed, at it with the same publication accepted, with
// another one refused, above it accepted; the memory of another center name does not count for an
// installation that names its own, that of any name does for one that names none; a key under
// the same id beside the signer changes nothing, alone it is a bad signature; a different
// expected center name is refused, the signed one accepted.
void checkDecision(const std::string& text, const Prehash& hash, bool parsed) {
    const std::vector<PublicKey> keys = {exampleKey()};
    const CenterCheck first = decide(keys, text, hash, kNow, SerialMemory(), "");
    ZK_FUZZ_CHECK(parsed == (first.verdict != Verdict::SignatureUnreadable));
    if (first.verdict == Verdict::Expired) {
        ZK_FUZZ_CHECK(first.statement.expires <= kNow);
        ZK_FUZZ_CHECK(
            decide(keys, text, hash, first.statement.expires - 1, SerialMemory(), "").verdict ==
            Verdict::Accepted);
        return;
    }
    if (first.verdict != Verdict::Accepted) {
        // Without memory or center the refusal is the signature's or the statement's: no other
        // moment accepts it.
        ZK_FUZZ_CHECK(decide(keys, text, hash, 0, SerialMemory(), "").verdict == first.verdict);
        return;
    }
    const Statement& statement = first.statement;
    ZK_FUZZ_CHECK(statement.expires > kNow);
    ZK_FUZZ_CHECK(first.keyId == keyIdText(exampleKey().id));
    ZK_FUZZ_CHECK(decide(keys, text, hash, statement.expires, SerialMemory(), "").verdict ==
                  Verdict::Expired);
    ZK_FUZZ_CHECK(decide(keys, text, hash, statement.expires - 1, SerialMemory(), "").verdict ==
                  Verdict::Accepted);

    const uint64_t serial = statement.serial;
    const std::string other(64, 'f');
    for (const std::string& center : {std::string(), statement.center}) {
        const std::string& expected = center;
        if (serial < UINT64_MAX)
            ZK_FUZZ_CHECK(
                decide(keys, text, hash, kNow, rememberedAt(center, serial + 1, ""), expected)
                    .verdict == Verdict::Replayed);
        ZK_FUZZ_CHECK(
            decide(keys, text, hash, kNow, rememberedAt(center, serial, first.digest), expected)
                .verdict == Verdict::Accepted);
        ZK_FUZZ_CHECK(
            decide(keys, text, hash, kNow, rememberedAt(center, serial, other), expected).verdict ==
            Verdict::SerialReused);
        ZK_FUZZ_CHECK(
            decide(keys, text, hash, kNow, rememberedAt(center, serial, ""), expected).verdict ==
            Verdict::Accepted);
        if (serial > 0)
            ZK_FUZZ_CHECK(
                decide(keys, text, hash, kNow, rememberedAt(center, serial - 1, other), expected)
                    .verdict == Verdict::Accepted);
    }
    if (serial < UINT64_MAX) {
        const SerialMemory elsewhere = rememberedAt(statement.center + "x", serial + 1, "");
        ZK_FUZZ_CHECK(decide(keys, text, hash, kNow, elsewhere, "").verdict == Verdict::Replayed);
        if (!statement.center.empty())
            ZK_FUZZ_CHECK(decide(keys, text, hash, kNow, elsewhere, statement.center).verdict ==
                          Verdict::Accepted);
    }

    ZK_FUZZ_CHECK(
        decide({impostorKey(), exampleKey()}, text, hash, kNow, SerialMemory(), "").verdict ==
        Verdict::Accepted);
    ZK_FUZZ_CHECK(decide({impostorKey()}, text, hash, kNow, SerialMemory(), "").verdict ==
                  Verdict::BadSignature);
    ZK_FUZZ_CHECK(decide(keys, text, hash, kNow, SerialMemory(), statement.center + "x").verdict ==
                  Verdict::WrongCenter);
}

}  // namespace

// A signature file, NUL, the signed file. What is read re-encodes to the same lines; a
// signature that verifies for the file does not for another file, another trusted comment,
// another key under its id, nor under another id; the decision on a version list agrees with
// the signature's check and its statement.
void fuzzSignature(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string text = input.substr(0, nul);
    const std::string message = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    const Prehash hash = prehashOf(message);

    Signature signature;
    const bool parsed = parseSignature(text, signature);
    SignatureCheck result = SignatureCheck::BadSignature;
    if (parsed) {
        ZK_FUZZ_CHECK(signature.trustedComment.size() <= 1024);
        ZK_FUZZ_CHECK(signature.trustedComment.find('\n') == std::string::npos);
        const std::vector<std::string> lines = linesOf(text);
        ZK_FUZZ_CHECK(lines.size() >= 4);
        unsigned char raw[74] = {'E', 'D'};
        std::memcpy(raw + 2, signature.id.data(), 8);
        std::memcpy(raw + 10, signature.signature.data(), 64);
        ZK_FUZZ_CHECK(lines[1] == base64(raw, sizeof raw));
        ZK_FUZZ_CHECK(lines[2] == "trusted comment: " + signature.trustedComment);
        ZK_FUZZ_CHECK(lines[3] == base64(signature.globalSignature.data(), 64));

        const std::vector<PublicKey> keys = {exampleKey()};
        result = verify(keys, signature, hash);
        if (result == SignatureCheck::Valid) {
            ZK_FUZZ_CHECK(verify(keys, signature, prehashOf(message + "\n")) ==
                          SignatureCheck::BadSignature);
            if (!message.empty()) {
                std::string changed = message;
                changed[changed.size() / 2] ^= 0x01;
                ZK_FUZZ_CHECK(verify(keys, signature, prehashOf(changed)) ==
                              SignatureCheck::BadSignature);
            }
            Signature other = signature;
            other.trustedComment += " ";
            ZK_FUZZ_CHECK(verify(keys, other, hash) == SignatureCheck::BadTrustedComment);
            if (!signature.trustedComment.empty()) {
                other.trustedComment = signature.trustedComment;
                other.trustedComment.back() ^= 0x20;
                ZK_FUZZ_CHECK(verify(keys, other, hash) == SignatureCheck::BadTrustedComment);
            }
            ZK_FUZZ_CHECK(verify({impostorKey()}, signature, hash) == SignatureCheck::BadSignature);
            other = signature;
            other.id[7] ^= 0x80;
            ZK_FUZZ_CHECK(verify(keys, other, hash) == SignatureCheck::UnknownKey);
            PublicKey elsewhere = exampleKey();
            elsewhere.id[0] ^= 0x01;
            PublicKey signer;
            ZK_FUZZ_CHECK(verify({elsewhere, exampleKey()}, signature, hash, &signer) ==
                          SignatureCheck::Valid);
            ZK_FUZZ_CHECK(sameKey(signer, exampleKey()));
        }
        ZK_FUZZ_CHECK((result == SignatureCheck::UnknownKey) == (signature.id != exampleKey().id));
    }
    checkDecision(text, hash, parsed);
}

// A signed statement: read, printed and read again it is the same statement and the same
// line; a time read is printed as it was written.
void fuzzStatement(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int64_t seconds = 0;
    if (parseUtcTime(text, seconds))
        ZK_FUZZ_CHECK(formatUtcTime(seconds) == text);
    Statement statement;
    std::string error;
    const bool read = parseStatement(text, statement, &error);
    ZK_FUZZ_CHECK(read == error.empty());
    if (!read)
        return;
    ZK_FUZZ_CHECK(parseUtcTime(formatUtcTime(statement.expires), seconds));
    ZK_FUZZ_CHECK(seconds == statement.expires);
    const std::string printed = formatStatement(statement);
    Statement again;
    ZK_FUZZ_CHECK(parseStatement(printed, again, &error));
    ZK_FUZZ_CHECK(sameStatement(again, statement));
    ZK_FUZZ_CHECK(formatStatement(again) == printed);
}

// A public-key file, or keys one after the other: each key read re-encodes to the bytes of its
// line, and the keys written again read back the same.
void fuzzPublicKeys(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = linesOf(text);
    PublicKey key;
    if (parsePublicKey(text, key)) {
        const bool commented = lines[0].compare(0, 19, "untrusted comment: ") == 0;
        ZK_FUZZ_CHECK(lines.size() > (commented ? 1u : 0u));
        ZK_FUZZ_CHECK(lines[commented ? 1 : 0] == keyLine(key));
        PublicKey again;
        ZK_FUZZ_CHECK(parsePublicKey(formatPublicKey(key), again) && sameKey(again, key));
        std::vector<PublicKey> all;
        ZK_FUZZ_CHECK(parsePublicKeys(text, all) && all.size() == 1 && sameKey(all[0], key));
    }
    std::vector<PublicKey> keys;
    if (!parsePublicKeys(text, keys))
        return;
    std::vector<std::string> keyLines;
    for (const std::string& line : lines)
        if (!line.empty() && line.compare(0, 19, "untrusted comment: ") != 0 &&
            !isThresholdLine(line))
            keyLines.push_back(line);
    ZK_FUZZ_CHECK(keyLines.size() == keys.size());
    std::string written;
    for (size_t i = 0; i < keys.size(); ++i) {
        ZK_FUZZ_CHECK(keyLines[i] == keyLine(keys[i]));
        written += formatPublicKey(keys[i]);
    }
    std::vector<PublicKey> again;
    ZK_FUZZ_CHECK(parsePublicKeys(written, again) && again.size() == keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        ZK_FUZZ_CHECK(sameKey(again[i], keys[i]));
}

// A secret-key file (a protected one opened with the password "fuzz"): a key opened signs what
// its public half verifies, and written again (with and without a password) opens to the same
// key; a wrong password does not open it.
void fuzzSecretKey(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SecretKeyFile file;
    if (!parseSecretKeyFile(text, file))
        return;
    if (file.encrypted && file.opsLimit > kMaxFuzzOpsLimit)
        return;
    SecretKey key;
    std::string error;
    const bool opened = openSecretKey(file, kPassword, key, &error);
    ZK_FUZZ_CHECK(opened == error.empty());
    if (!opened)
        return;
    PublicKey publicKey;
    publicKey.id = key.id;
    std::memcpy(publicKey.key.data(), key.key.data() + 32, 32);
    const Prehash hash = prehashOf(text);
    Signature signature;
    ZK_FUZZ_CHECK(parseSignature(sign(key, hash, "serial=1"), signature));
    ZK_FUZZ_CHECK(verify({publicKey}, signature, hash) == SignatureCheck::Valid);

    const KdfLimits cheap{crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN,
                          crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN};
    for (const char* password : {"", kPassword}) {
        SecretKeyFile writtenFile;
        ZK_FUZZ_CHECK(parseSecretKeyFile(formatSecretKey(key, password, cheap), writtenFile));
        ZK_FUZZ_CHECK(writtenFile.encrypted == (*password != '\0'));
        SecretKey again;
        ZK_FUZZ_CHECK(openSecretKey(writtenFile, password, again, nullptr));
        ZK_FUZZ_CHECK(again.id == key.id && again.key == key.key);
        if (writtenFile.encrypted)
            ZK_FUZZ_CHECK(!openSecretKey(writtenFile, "fuzx", again, &error));
    }
}

// The memory of accepted serials: what is read is written and read back the same; a serial
// remembered is the sequence's highest, a lower one after it changes nothing, a higher one
// replaces it; the sequence of an installation that names no center holds every name's.
void fuzzSerialMemory(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SerialMemory memory;
    if (!SerialMemory::parse(text, memory))
        return;
    ZK_FUZZ_CHECK(text.find_first_not_of('\n') != std::string::npos);
    const std::string written = memory.format();
    SerialMemory again;
    ZK_FUZZ_CHECK(SerialMemory::parse(written, again));
    ZK_FUZZ_CHECK(again.format() == written);
    ZK_FUZZ_CHECK(memory.highest("").known ||
                  memory.highest("", SerialMemory::Kind::KeyList).known);
    for (const std::string& line : linesOf(written, true)) {
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        ZK_FUZZ_CHECK(first != std::string::npos && second != std::string::npos);
        const bool keyList = line.compare(0, first, "keylist") == 0;
        const SerialMemory::Kind kind =
            keyList ? SerialMemory::Kind::KeyList : SerialMemory::Kind::VersionList;
        std::string center = line.substr(second + 1);
        center = center.substr(0, center.find(' '));
        const uint64_t serial = std::stoull(line.substr(first + 1, second - first - 1));
        const SerialMemory::Accepted named = memory.highest(center, kind);
        const SerialMemory::Accepted all = memory.highest("", kind);
        ZK_FUZZ_CHECK(named.known && named.serial >= serial && all.serial >= named.serial);

        SerialMemory changed = memory;
        SerialMemory::Accepted next;
        next.keyId = "1";
        if (named.serial > 0) {
            next.serial = named.serial - 1;
            ZK_FUZZ_CHECK(!changed.remember(center, next, kind));
            ZK_FUZZ_CHECK(changed.format() == written);
        }
        if (all.serial < UINT64_MAX) {
            next.serial = all.serial + 1;
            ZK_FUZZ_CHECK(changed.remember("", next, kind));
            ZK_FUZZ_CHECK(changed.highest(center, kind).serial <= next.serial);
            ZK_FUZZ_CHECK(changed.highest("", kind).serial == next.serial);
            SerialMemory reread;
            ZK_FUZZ_CHECK(SerialMemory::parse(changed.format(), reread));
            ZK_FUZZ_CHECK(reread.highest("", kind).serial == next.serial);
        }
    }
}

// A key list, NUL, its signatures file, against the example key as the one root: what is read is
// written and read back the same; an accepted list has a root's signature, is refused at the
// second of its expiry and accepted the second before, is refused one serial below the
// remembered one and for another list under its serial, and does not count a root twice under a
// threshold of two. Trusted keys read with a threshold have it between 1 and their number.
void fuzzKeyList(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string text = input.substr(0, nul);
    const std::string signatures = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    TrustedKeys trusted;
    if (parseTrustedKeys(text, trusted))
        ZK_FUZZ_CHECK(trusted.threshold >= 1 && trusted.threshold <= trusted.keys.size());

    KeyList list;
    const bool read = parseKeyList(text, list);
    if (read) {
        KeyList again;
        ZK_FUZZ_CHECK(parseKeyList(formatKeyList(list), again));
        ZK_FUZZ_CHECK(again.serial == list.serial && again.expires == list.expires &&
                      again.keys.size() == list.keys.size());
        for (size_t i = 0; i < list.keys.size(); ++i)
            ZK_FUZZ_CHECK(sameKey(again.keys[i], list.keys[i]));
        ZK_FUZZ_CHECK(formatKeyList(again) == formatKeyList(list));
    }
    std::vector<Signature> parsed;
    if (parseSignatures(signatures, parsed))
        ZK_FUZZ_CHECK(!parsed.empty());

    TrustedKeys roots;
    roots.keys = {exampleKey()};
    const KeyListCheck check = checkKeyList(roots, text, signatures, kNow, SerialMemory(), "");
    ZK_FUZZ_CHECK((check.verdict == KeyListVerdict::Accepted) == check.reason.empty());
    if (!read)
        ZK_FUZZ_CHECK(check.verdict == KeyListVerdict::Unreadable);
    if (check.verdict == KeyListVerdict::Expired)
        ZK_FUZZ_CHECK(
            list.expires <= kNow &&
            checkKeyList(roots, text, signatures, list.expires - 1, SerialMemory(), "").verdict ==
                KeyListVerdict::Accepted);
    if (check.verdict != KeyListVerdict::Accepted)
        return;
    ZK_FUZZ_CHECK(check.signers.size() == 1 && list.expires > kNow);
    ZK_FUZZ_CHECK(checkKeyList(roots, text, signatures, list.expires, SerialMemory(), "").verdict ==
                  KeyListVerdict::Expired);
    ZK_FUZZ_CHECK(checkKeyList(roots, text, "", kNow, SerialMemory(), "").verdict ==
                  KeyListVerdict::Unreadable);
    // The same signatures twice count once.
    TrustedKeys twoNeeded;
    twoNeeded.keys = {exampleKey(), impostorKey()};
    twoNeeded.threshold = 2;
    ZK_FUZZ_CHECK(
        checkKeyList(twoNeeded, text, signatures + "\n" + signatures, kNow, SerialMemory(), "")
            .verdict == KeyListVerdict::TooFewSigners);
    SerialMemory memory;
    SerialMemory::Accepted accepted;
    accepted.serial = list.serial;
    accepted.digest = check.digest;
    ZK_FUZZ_CHECK(memory.remember("", accepted, SerialMemory::Kind::KeyList));
    ZK_FUZZ_CHECK(checkKeyList(roots, text, signatures, kNow, memory, "").verdict ==
                  KeyListVerdict::Accepted);
    SerialMemory other;
    accepted.digest = std::string(64, check.digest[0] == 'f' ? 'e' : 'f');
    ZK_FUZZ_CHECK(other.remember("", accepted, SerialMemory::Kind::KeyList));
    ZK_FUZZ_CHECK(checkKeyList(roots, text, signatures, kNow, other, "").verdict ==
                  KeyListVerdict::SerialReused);
    if (list.serial < UINT64_MAX) {
        SerialMemory higher;
        accepted.serial = list.serial + 1;
        ZK_FUZZ_CHECK(higher.remember("", accepted, SerialMemory::Kind::KeyList));
        ZK_FUZZ_CHECK(checkKeyList(roots, text, signatures, kNow, higher, "").verdict ==
                      KeyListVerdict::Replayed);
    }
}

}  // namespace zkfuzz
