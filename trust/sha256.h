#pragma once
// SHA-256 through OpenSSL (which uses the processor's SHA instructions where there are any),
// fed piece by piece as bytes arrive. One object per stream; not shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zktrust {

using Sha256Digest = std::array<unsigned char, 32>;

// What a signed registry says of one downloadable file: its size and SHA-256. `valid` is false
// for an announcement that was there but unreadable, which no download can match.
struct SizedDigest {
    bool valid = false;
    long long size = 0;
    Sha256Digest sha256{};
};

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    // The digest of everything fed so far; the object starts again afterwards.
    Sha256Digest finish();
    // The digest of everything fed so far; the object goes on as if it had not been asked.
    Sha256Digest current() const;

private:
    void* context_;  // OpenSSL's EVP_MD_CTX
};

// 64 lower-case hex digits.
std::string toHex(const Sha256Digest& digest);
// Reads 64 hex digits (either case); false for anything else.
bool parseSha256Hex(const std::string& text, Sha256Digest& out);
// The digest and the size of a whole file; false when it cannot be read.
bool sha256File(const std::string& path, Sha256Digest& digest, long long& size);

}  // namespace zktrust
