/*
 * Computes SHA-256 over a stream behind one interface, with libsodium on Windows and OpenSSL
 * elsewhere. The untyped context pointer hides which library's state is held, so each method casts
 * it back to the type its constructor allocated. Bytes go in through update; finish closes the
 * digest and restarts the state, while current closes a copy and leaves the stream running. The
 * file and hex helpers below are the same for both builds.
 */
#include "trust/sha256.h"

#include <cstdio>
#include <fstream>

#ifdef _WIN32
// The Windows build has no OpenSSL (libcurl uses the system's TLS there): libsodium's SHA-256.
#include <sodium.h>
#else
#include <openssl/evp.h>
#endif

namespace zktrust {

#ifdef _WIN32
Sha256::Sha256() : context_(new crypto_hash_sha256_state) {
    crypto_hash_sha256_init(static_cast<crypto_hash_sha256_state*>(context_));
}

Sha256::~Sha256() {
    // The cast is needed: deleting through a void pointer is undefined.
    delete static_cast<crypto_hash_sha256_state*>(context_);
}

void Sha256::update(const void* data, size_t size) {
    // An empty piece leaves the digest unchanged, so the library is not called and `data` may be
    // null then.
    if (size > 0)
        crypto_hash_sha256_update(static_cast<crypto_hash_sha256_state*>(context_),
                                  static_cast<const unsigned char*>(data), size);
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    auto* state = static_cast<crypto_hash_sha256_state*>(context_);
    crypto_hash_sha256_final(state, out.data());
    // A finalised state cannot take more bytes, so it is set up again for the next stream.
    crypto_hash_sha256_init(state);
    return out;
}

Sha256Digest Sha256::current() const {
    Sha256Digest out{};
    // The state is a plain struct, so assignment copies the whole progress and finalising touches
    // the copy alone.
    crypto_hash_sha256_state copy = *static_cast<crypto_hash_sha256_state*>(context_);
    crypto_hash_sha256_final(&copy, out.data());
    return out;
}
#else
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(const void* data, size_t size) {
    if (size > 0)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_MD_CTX* context = static_cast<EVP_MD_CTX*>(context_);
    EVP_DigestFinal_ex(context, out.data(), &length);
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    return out;
}

Sha256Digest Sha256::current() const {
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    // Finalising ends a context, so a duplicate is finalised and the running one can still be
    // updated.
    if (copy && EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(context_)) == 1)
        EVP_DigestFinal_ex(copy, out.data(), &length);
    // Accepts null, so a failed allocation needs no branch of its own.
    EVP_MD_CTX_free(copy);
    return out;
}

#endif

std::string toHex(const Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char byte : digest) {
        // The high half comes first: byte 175 is 10 * 16 + 15 and gives "af".
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

// On a bad digit `out` may already hold the bytes before it, so use it only after true.
bool parseSha256Hex(const std::string& text, Sha256Digest& out) {
    if (text.size() != 64)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 32; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// `digest` is written only on success, but `size` may hold a partial count after a failed read. An
// empty file succeeds with size 0.
bool sha256File(const std::string& path, Sha256Digest& digest, long long& size) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    Sha256 hash;
    size = 0;
    char buffer[65536];
    // The last short read fails yet still delivers bytes, hence the gcount test: a file of 70000
    // bytes comes as 65536, then 4464 with the stream failed, then nothing.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        hash.update(buffer, static_cast<size_t>(in.gcount()));
        size += in.gcount();
    }
    // Reaching the end sets eof and fail but not bad, which marks a real read error.
    if (in.bad())
        return false;
    digest = hash.finish();
    return true;
}

}  // namespace zktrust
