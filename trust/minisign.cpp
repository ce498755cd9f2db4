/*
 * Reads, writes, makes and checks minisign keys and signatures with libsodium. The text forms are
 * split into lines and their base64 is decoded to an exact length, after which fields are taken at
 * fixed offsets. Files are signed through a BLAKE2b prehash, so signing and verifying both work on
 * a hash computed beforehand. A second signature covers the first one together with the trusted
 * comment, and verification requires both. libsodium has to be initialised before use, which the
 * functions that need it see to themselves, and secret buffers are wiped after use.
 */
#include "trust/minisign.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace zktrust {
namespace {

constexpr char kUntrusted[] = "untrusted comment: ";
constexpr char kTrusted[] = "trusted comment: ";
constexpr size_t kMaxCommentBytes = 1024;  // minisign's own bound on a comment

bool initialised() {
    // sodium_init returns 0 the first time, 1 when it was done already and -1 on failure, so
    // repeated calls cost little and count as success.
    return sodium_init() >= 0;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// Takes both LF and CRLF line ends. A newline at the end adds no empty line, and a last line
// without one still counts: "a\r\nb\n" and "a\nb" both give "a" and "b".
std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Decodes standard base64 (with padding) into exactly `size` bytes. libsodium's decoder reads
// bytes above 0x7f as digits, so the alphabet is checked here first.
bool decodeExact(const std::string& text, unsigned char* out, size_t size) {
    // The bound is the padded base64 length, 4 characters for every 3 bytes begun: 42 bytes give 4
    // * 14 = 56 characters, 74 bytes give 100.
    if (text.empty() || text.size() > 4 * ((size + 2) / 3))
        return false;
    for (char c : text)
        if (!isBase64Character(c))
            return false;
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // A shorter decoding would leave the end of `out` unset, and an early stop would hide trailing
    // text, so both count as failure.
    return length == size && end == text.data() + text.size();
}

std::string encode(const unsigned char* data, size_t size) {
    // The encoded length includes a terminating zero, which libsodium writes; the resize drops it.
    // 42 bytes reserve 57 characters and keep 56.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

uint64_t loadLe64(const unsigned char* p) {
    uint64_t value = 0;
    // Goes from the highest byte down, so the result does not depend on the machine's byte order:
    // 01 02 followed by zeros gives 0x0201.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

void storeLe64(unsigned char* p, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

bool parseKeyLine(const std::string& line, PublicKey& out) {
    // 2 bytes of algorithm, 8 of key id and 32 of key. `out` is untouched unless the length and
    // the algorithm are right.
    unsigned char raw[42];
    if (!decodeExact(line, raw, sizeof raw) || raw[0] != 'E' || raw[1] != 'd')
        return false;
    std::memcpy(out.id.data(), raw + 2, 8);
    std::memcpy(out.key.data(), raw + 10, 32);
    return true;
}

// The checksum minisign keeps in a secret-key file: BLAKE2b-256 of the algorithm, key id, key.
void secretKeyChecksum(const unsigned char* keyIdAndKey, unsigned char out[32]) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
    crypto_generichash_update(&state, keyIdAndKey, 8 + 64);
    crypto_generichash_final(&state, out, 32);
}

}  // namespace

std::string keyIdText(const KeyId& id) {
    // 16 hex digits and the terminating zero. Leading zeros are not printed, so the text can be
    // shorter: id bytes 01 02 followed by zeros give "201".
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(loadLe64(id.data())));
    return text;
}

SecretKey::~SecretKey() {
    sodium_memzero(key.data(), key.size());
}

SecretKeyFile::~SecretKeyFile() {
    // In a file without a password these bytes are the secret key itself, not an encrypted form.
    // sodium_memzero is used because a plain memset before the end of an object's life may be
    // optimised away.
    sodium_memzero(sealed.data(), sealed.size());
}

// Reads a file of exactly one key, with an optional comment line before it and only blank lines
// after. The key is stored before the rest is looked at, so `out` may be changed although the
// result is false.
bool parsePublicKey(const std::string& text, PublicKey& out) {
    if (!initialised())
        return false;
    std::vector<std::string> all = textLines(text);
    size_t i = 0;
    if (i < all.size() && startsWith(all[i], kUntrusted))
        ++i;
    if (i >= all.size() || !parseKeyLine(all[i], out))
        return false;
    for (++i; i < all.size(); ++i)
        if (!all[i].empty())
            return false;
    return true;
}

bool parsePublicKeys(const std::string& text, std::vector<PublicKey>& out) {
    if (!initialised())
        return false;
    out.clear();
    for (const std::string& line : textLines(text)) {
        // A threshold line belongs to a file of trusted keys (trust/key_list.h).
        if (line.empty() || startsWith(line, kUntrusted) || startsWith(line, "threshold="))
            continue;
        PublicKey key;
        // One line that is no key rejects the whole text instead of being dropped, so a damaged
        // key does not go unnoticed. A text without keys fails as well.
        if (!parseKeyLine(line, key))
            return false;
        out.push_back(key);
    }
    return !out.empty();
}

std::string formatPublicKey(const PublicKey& key) {
    initialised();
    unsigned char raw[42] = {'E', 'd'};
    std::memcpy(raw + 2, key.id.data(), 8);
    std::memcpy(raw + 10, key.key.data(), 32);
    return std::string(kUntrusted) + "minisign public key " + keyIdText(key.id) + "\n" +
           encode(raw, sizeof raw) + "\n";
}

bool parseSecretKeyFile(const std::string& text, SecretKeyFile& out) {
    if (!initialised())
        return false;
    std::vector<std::string> all = textLines(text);
    size_t i = 0;
    if (i < all.size() && startsWith(all[i], kUntrusted))
        ++i;
    if (i >= all.size())
        return false;
    // sig_alg(2) kdf_alg(2) chk_alg(2) salt(32) opslimit(8) memlimit(8) sealed(104)
    unsigned char raw[158];
    if (!decodeExact(all[i], raw, sizeof raw))
        return false;
    if (raw[0] != 'E' || raw[1] != 'd' || raw[4] != 'B' || raw[5] != '2')
        return false;
    // "Sc" marks a key sealed with a password through scrypt, two zero bytes one that is not
    // sealed. Other values are refused, as openSecretKey could not undo them.
    if (raw[2] == 'S' && raw[3] == 'c')
        out.encrypted = true;
    else if (raw[2] == 0 && raw[3] == 0)
        out.encrypted = false;
    else
        return false;
    // The offsets follow from the layout above: 6 + 32 = 38, 38 + 8 = 46, 46 + 8 = 54, and 54 +
    // 104 = 158, the size of the buffer.
    std::memcpy(out.salt.data(), raw + 6, 32);
    out.opsLimit = loadLe64(raw + 38);
    out.memLimit = loadLe64(raw + 46);
    std::memcpy(out.sealed.data(), raw + 54, 104);
    sodium_memzero(raw, sizeof raw);
    for (++i; i < all.size(); ++i)
        if (!all[i].empty())
            return false;
    return true;
}

bool holdsSecretKey(const std::string& text) {
    for (const std::string& line : textLines(text)) {
        SecretKeyFile file;
        // Tries lines one by one, so a secret key is found even among public keys or without its
        // comment line. A public key's line decodes to 42 bytes, not 158, and does not match.
        if (!line.empty() && !startsWith(line, kUntrusted) && parseSecretKeyFile(line, file))
            return true;
    }
    return false;
}

std::string secretKeyWarning() {
    return "hold a minisign secret key, not a public key: whoever can read this installation can "
           "sign for the update centers it trusts. Put the public key there, and make a new key "
           "pair: this one is no longer secret";
}

bool openSecretKey(const SecretKeyFile& file, const std::string& password, SecretKey& out,
                   std::string* error) {
    auto fail = [error](const char* reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (!initialised())
        return fail("the crypto library cannot be initialised");
    unsigned char plain[104];
    // Holds the key id (8), the secret key (64) and the checksum (32), which puts the checksum at
    // offset 72.
    std::memcpy(plain, file.sealed.data(), sizeof plain);
    if (file.encrypted) {
        // Bounds far above minisign's own limits, against a damaged file asking for the moon.
        if (file.memLimit > (uint64_t(1) << 33) || file.opsLimit > (uint64_t(1) << 34))
            return fail("the key file asks for more memory than any key does");
        unsigned char stream[104];
        if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(),
                                               password.size(), file.salt.data(), file.opsLimit,
                                               static_cast<size_t>(file.memLimit)) != 0)
            return fail("the key's password cannot be applied (out of memory?)");
        // Sealing is an XOR with the stream derived from password and salt, so the same step
        // undoes it. A wrong password is not noticed here but yields bytes whose checksum does not
        // match.
        for (size_t i = 0; i < sizeof plain; ++i)
            plain[i] ^= stream[i];
        sodium_memzero(stream, sizeof stream);
    }
    unsigned char checksum[32];
    secretKeyChecksum(plain, checksum);
    bool good = sodium_memcmp(checksum, plain + 72, 32) == 0;
    if (!good && !file.encrypted && sodium_is_zero(plain + 72, 32)) {
        // minisign leaves the checksum of a key without password empty: the key's public half
        // must then match the one derived from its seed.
        unsigned char publicKey[32], secretKey[64];
        // The 64 bytes are the seed followed by the public key. Deriving the pair again from the
        // seed and comparing the 64 bytes shows whether the two halves belong together.
        crypto_sign_seed_keypair(publicKey, secretKey, plain + 8);
        good = sodium_memcmp(secretKey, plain + 8, 64) == 0;
        sodium_memzero(secretKey, sizeof secretKey);
    }
    // `out` receives a key only after the check, so a failure leaves it as it was.
    if (good) {
        std::memcpy(out.id.data(), plain, 8);
        std::memcpy(out.key.data(), plain + 8, 64);
    }
    sodium_memzero(plain, sizeof plain);
    if (!good)
        return fail(file.encrypted ? "wrong password for that key" : "the key file is damaged");
    return true;
}

KdfLimits defaultKdfLimits() {
    // libsodium's presets for highly sensitive data, with a memory limit of 1 GiB. They stay well
    // below the bounds openSecretKey sets, so keys written with them can be opened again.
    return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
            crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

// Builds the 158 bytes that parseSecretKeyFile reads. With an empty password the key is stored
// unsealed and the limits stay 0. An empty string is returned when the key derivation fails, so
// the caller has to test for it before writing a file.
std::string formatSecretKey(const SecretKey& key, const std::string& password,
                            const KdfLimits& limits) {
    initialised();
    const bool encrypted = !password.empty();
    unsigned char raw[158] = {'E', 'd', 0, 0, 'B', '2'};
    unsigned char* salt = raw + 6;
    randombytes_buf(salt, 32);
    unsigned char* sealed = raw + 54;
    std::memcpy(sealed, key.id.data(), 8);
    std::memcpy(sealed + 8, key.key.data(), 64);
    // Computed before the XOR below and sealed along with the key; openSecretKey relies on that to
    // recognise the right password.
    secretKeyChecksum(sealed, sealed + 72);
    if (encrypted) {
        raw[2] = 'S';
        raw[3] = 'c';
        storeLe64(raw + 38, limits.opsLimit);
        storeLe64(raw + 46, limits.memLimit);
        unsigned char stream[104];
        if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(),
                                               password.size(), salt, limits.opsLimit,
                                               static_cast<size_t>(limits.memLimit)) != 0) {
            sodium_memzero(raw, sizeof raw);
            return std::string();
        }
        for (size_t i = 0; i < 104; ++i)
            sealed[i] ^= stream[i];
        sodium_memzero(stream, sizeof stream);
    }
    std::string text = std::string(kUntrusted) +
                       (encrypted ? "minisign encrypted secret key" : "minisign secret key") +
                       "\n" + encode(raw, sizeof raw) + "\n";
    sodium_memzero(raw, sizeof raw);
    return text;
}

void generateKeyPair(PublicKey& publicKey, SecretKey& secretKey) {
    initialised();
    crypto_sign_keypair(publicKey.key.data(), secretKey.key.data());
    // The id is random and not derived from the key. It helps to find a key but proves nothing
    // about it, which is why verify still tests the signature.
    randombytes_buf(publicKey.id.data(), publicKey.id.size());
    secretKey.id = publicKey.id;
}

// The reasons are worded to follow "is", as in "the signature file is no minisign signature". This
// function checks form, not validity, and `out` may be partly filled on failure.
bool parseSignature(const std::string& text, Signature& out, std::string* error) {
    auto fail = [error](const std::string& reason) {
        if (error)
            *error = reason;
        return false;
    };
    const char* const notOne = "no minisign signature";
    if (!initialised())
        return fail("unreadable: the crypto library cannot be initialised");
    std::vector<std::string> all = textLines(text);
    // untrusted comment, signature, trusted comment, global signature; nothing after but blanks
    if (all.size() < 4 || !startsWith(all[0], kUntrusted) || !startsWith(all[2], kTrusted))
        return fail(notOne);
    for (size_t i = 4; i < all.size(); ++i)
        if (!all[i].empty())
            return fail(notOne);
    unsigned char raw[74];
    if (!decodeExact(all[1], raw, sizeof raw))
        return fail(notOne);
    // Told apart from other failures because such a file is a real signature. It covers the file's
    // content itself, while verify has just the prehash to test against.
    if (raw[0] == 'E' && raw[1] == 'd')
        return fail(
            "of minisign's legacy form (\"Ed\", the whole file signed); only the "
            "prehashed form (\"ED\", minisign's default) is accepted");
    if (raw[0] != 'E' || raw[1] != 'D')
        return fail(notOne);
    std::memcpy(out.id.data(), raw + 2, 8);
    std::memcpy(out.signature.data(), raw + 10, 64);
    out.trustedComment = all[2].substr(std::strlen(kTrusted));
    if (out.trustedComment.size() > kMaxCommentBytes)
        return fail("a signature whose trusted comment is longer than minisign's bound of " +
                    std::to_string(kMaxCommentBytes) + " bytes");
    if (!decodeExact(all[3], out.globalSignature.data(), out.globalSignature.size()))
        return fail(notOne);
    return true;
}

Prehasher::Prehasher() {
    initialised();
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehasher::update(const void* data, size_t size) {
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
}

Prehash Prehasher::finish() {
    Prehash out;
    crypto_generichash_final(&state_, out.data(), out.size());
    // Starts a fresh hash, so the same object can be used for a next file; otherwise the state
    // would be spent after the final call.
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
    return out;
}

bool prehashFile(const std::string& path, Prehash& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    Prehasher hasher;
    char buffer[65536];
    // The last read usually comes up short and fails, yet its bytes still have to be hashed, hence
    // the look at gcount. A file of 70000 bytes gives blocks of 65536 and 4464, then a read of 0
    // ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        hasher.update(buffer, static_cast<size_t>(in.gcount()));
    // The loop ends alike at the end of the file and on a read error; this tells them apart, so a
    // partly read file does not yield a hash.
    if (in.bad())
        return false;
    out = hasher.finish();
    return true;
}

// Signs the hash, then signs that signature followed by the trusted comment, which ties the
// comment to this one signature. Both comments are written as given, so they must be single lines,
// and parseSignature refuses a trusted comment above 1024 bytes.
std::string sign(const SecretKey& key, const Prehash& hash, const std::string& trustedComment,
                 const std::string& untrustedComment) {
    initialised();
    unsigned char raw[74] = {'E', 'D'};
    std::memcpy(raw + 2, key.id.data(), 8);
    crypto_sign_detached(raw + 10, nullptr, hash.data(), hash.size(), key.key.data());
    std::string global(reinterpret_cast<const char*>(raw + 10), 64);
    global += trustedComment;
    unsigned char globalSignature[64];
    crypto_sign_detached(globalSignature, nullptr,
                         reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         key.key.data());
    return std::string(kUntrusted) + untrustedComment + "\n" + encode(raw, sizeof raw) + "\n" +
           kTrusted + trustedComment + "\n" + encode(globalSignature, 64) + "\n";
}

SignatureCheck verify(const std::vector<PublicKey>& keys, const Signature& signature,
                      const Prehash& hash, PublicKey* signer) {
    // Without the library nothing can be verified, so the answer is a refusal.
    if (!initialised())
        return SignatureCheck::BadSignature;
    // The result holds the furthest stage reached by a key with the signature's id. Ids can
    // coincide, so a failure does not end the search: a later key with the same id may still
    // verify, and a bad trusted comment is not overwritten by a bad signature.
    SignatureCheck result = SignatureCheck::UnknownKey;
    for (const PublicKey& key : keys) {
        if (key.id != signature.id)
            continue;
        if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                        key.key.data()) != 0) {
            if (result == SignatureCheck::UnknownKey)
                result = SignatureCheck::BadSignature;
            continue;
        }
        std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
        global += signature.trustedComment;
        if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                        reinterpret_cast<const unsigned char*>(global.data()),
                                        global.size(), key.key.data()) != 0) {
            result = SignatureCheck::BadTrustedComment;
            continue;
        }
        // Set on success alone; checkKeyList uses it to learn which root signed, as the id by
        // itself would not settle that.
        if (signer)
            *signer = key;
        return SignatureCheck::Valid;
    }
    return result;
}

}  // namespace zktrust
