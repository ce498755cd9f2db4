#pragma once
// The minisign file formats (Ed25519 signatures, libsodium's primitives): public-key files,
// secret-key files (plain or protected by a password through scrypt), detached signature files,
// and the check of a signature with its signed trusted comment.
//
// Only the prehashed signature form ("ED": the signed message is the BLAKE2b-512 hash of the
// file) is made and accepted; the older form that signs the whole file is refused.
//
// Every parse function takes the whole text of a file and returns false, leaving `out` in an
// unspecified state, when the text is not of the format; none throws or reads past the text.
// Safe on any thread once libsodium is initialised (each entry point does that itself).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sodium.h>

namespace zktrust {

using KeyId = std::array<unsigned char, 8>;
using Prehash = std::array<unsigned char, 64>;  // BLAKE2b-512 of a signed file

// The key id as minisign prints it: upper-case hex of the 8 bytes read little-endian, without
// leading zeros.
std::string keyIdText(const KeyId& id);

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, 32> key{};
};

struct SecretKey {
    KeyId id{};
    std::array<unsigned char, 64> key{};  // libsodium's Ed25519 secret key (seed and public key)
    ~SecretKey();                         // wipes the key
};

// One public key: its base64 line alone, or a public-key file as `minisign -G` writes it (an
// "untrusted comment:" line, then the key line).
bool parsePublicKey(const std::string& text, PublicKey& out);
// The lines of `text` without their line ends ("\n" or "\r\n"), as the trust files are read.
std::vector<std::string> textLines(const std::string& text);

// One or more public keys one after the other (blank lines, "untrusted comment:" lines and the
// "threshold=" line of a file of trusted keys between them are skipped). False when a line is no
// key, or when there is no key at all.
bool parsePublicKeys(const std::string& text, std::vector<PublicKey>& out);
// The public-key file of `key`, as `minisign -G` writes it.
std::string formatPublicKey(const PublicKey& key);

// A secret-key file as read from disk, before its password is applied.
struct SecretKeyFile {
    bool encrypted = false;  // true when a password is needed
    std::array<unsigned char, 32> salt{};
    uint64_t opsLimit = 0;
    uint64_t memLimit = 0;
    std::array<unsigned char, 104> sealed{};  // key id, secret key, checksum (xored when encrypted)
    ~SecretKeyFile();
};
bool parseSecretKeyFile(const std::string& text, SecretKeyFile& out);
// True when a line of `text` is a minisign secret key (plain or password-protected): a file of
// trusted keys that holds one lets whoever reads it sign. Nothing of the key is kept.
bool holdsSecretKey(const std::string& text);
// What a host and the check say of such a file at `path` (after "the trusted keys <path> ").
std::string secretKeyWarning();
// Opens the key with `password` (ignored when the file is not encrypted). False, with the reason
// in `error`, for a wrong password or a damaged file.
bool openSecretKey(const SecretKeyFile& file, const std::string& password, SecretKey& out,
                   std::string* error);
// The scrypt limits of new password-protected keys: minisign's own (about 1 GiB of memory) by
// default; tests may lower them.
struct KdfLimits {
    uint64_t opsLimit;
    uint64_t memLimit;
};
KdfLimits defaultKdfLimits();
// The secret-key file of `key`: encrypted with `password` when it is not empty.
std::string formatSecretKey(const SecretKey& key, const std::string& password,
                            const KdfLimits& limits);

// A fresh key pair with a random key id.
void generateKeyPair(PublicKey& publicKey, SecretKey& secretKey);

// A detached signature file ("FILE.minisig").
struct Signature {
    KeyId id{};
    std::array<unsigned char, 64> signature{};        // over the file's prehash
    std::string trustedComment;                       // without "trusted comment: "
    std::array<unsigned char, 64> globalSignature{};  // over signature + trusted comment
};
// False for a text that is not one; `error`, when not null, then says why: of minisign's legacy
// form, a trusted comment over minisign's bound, or no minisign signature at all.
bool parseSignature(const std::string& text, Signature& out, std::string* error = nullptr);

// Incremental BLAKE2b-512 of a file's bytes, the message of an "ED" signature.
class Prehasher {
public:
    Prehasher();
    void update(const void* data, size_t size);
    Prehash finish();

private:
    crypto_generichash_state state_;
};
// The prehash of a whole file; false when it cannot be read.
bool prehashFile(const std::string& path, Prehash& out);

// The signature file of a file with prehash `hash`, as `minisign -S` writes it.
std::string sign(const SecretKey& key, const Prehash& hash, const std::string& trustedComment,
                 const std::string& untrustedComment = "signature from minisign secret key");

enum class SignatureCheck {
    Valid,
    UnknownKey,        // no key of the list has the signature's key id
    BadSignature,      // the file does not match the signature
    BadTrustedComment  // the file matches, the trusted comment was changed
};
// Checks `signature` of the file with prehash `hash` against the keys of `keys` with its key id:
// every one of them (two keys may share an id), Valid when one verifies both signatures.
// Otherwise BadTrustedComment when one verifies the file's, else BadSignature. `signer`, when not
// null, receives the key that matched (Valid only).
SignatureCheck verify(const std::vector<PublicKey>& keys, const Signature& signature,
                      const Prehash& hash, PublicKey* signer = nullptr);

}  // namespace zktrust
