#pragma once
// The root role: the keys an installation trusts ("trusted.pub") are root keys with a threshold,
// and a center may serve a key list ("keys.pub") of online keys that k of them signed
// ("keys.pub.minisig"). A version list is then accepted when signed directly by a trusted key
// (threshold 1 only, as before key lists) or by an online key of a valid key list.
//
// "trusted.pub": minisign public-key files one after the other, and at most one line
// "threshold=K" (1 <= K <= the number of keys; 1 when absent).
//
// "keys.pub": the first line not blank is the key list's statement, blank-separated key=value
// pairs ("serial=N expires=YYYY-MM-DDTHH:MM:SSZ"; both required, unknown keys ignored, a known
// key twice an error); then the online keys as minisign public-key files. The whole file is
// what the roots sign.
//
// "keys.pub.minisig": one or more minisign signatures of keys.pub one after the other, each as
// `minisign -S` writes it (blank lines between them allowed). Signatures by keys the
// installation does not trust are ignored (a root of another installation); each trusted root
// counts once.

#include <cstdint>
#include <string>
#include <vector>

#include "trust/center_check.h"
#include "trust/minisign.h"
#include "trust/serial_memory.h"

namespace zktrust {

struct TrustedKeys {
    std::vector<PublicKey> keys;
    unsigned threshold = 1;
};
// False with the reason for a text that is not of the form ("... hold no minisign public key",
// "the threshold 3 is above the 2 keys", ...).
bool parseTrustedKeys(const std::string& text, TrustedKeys& out, std::string* error = nullptr);
// The line of a threshold ("threshold=2"), as parseTrustedKeys reads it.
bool isThresholdLine(const std::string& line);

struct KeyList {
    uint64_t serial = 0;
    int64_t expires = 0;
    std::vector<PublicKey> keys;
};
// The most bytes of keys.pub and of keys.pub.minisig.
constexpr size_t kMaxKeyListBytes = 64 * 1024;
bool parseKeyList(const std::string& text, KeyList& out, std::string* error = nullptr);
std::string formatKeyList(const KeyList& list);

// The signatures of a signatures file, in order. False when a part is not a signature.
bool parseSignatures(const std::string& text, std::vector<Signature>& out,
                     std::string* error = nullptr);

enum class KeyListVerdict {
    Accepted,
    Unreadable,     // keys.pub or keys.pub.minisig is not of the form
    TooFewSigners,  // fewer valid signatures by trusted roots than the threshold
    Expired,
    Replayed,     // a serial below the highest key list accepted
    SerialReused  // that serial accepted before for another key list
};

struct KeyListCheck {
    KeyListVerdict verdict = KeyListVerdict::Unreadable;
    std::string reason;  // empty when accepted
    KeyList list;
    std::vector<std::string> signers;  // key ids of the roots whose signatures count
    std::string digest;                // what the memory keeps of the key list
};

// The key list `text` with its signatures `signatures` against the installation's roots.
KeyListCheck checkKeyList(const TrustedKeys& roots, const std::string& text,
                          const std::string& signatures, int64_t now, const SerialMemory& memory,
                          const std::string& expectedCenter);

// The whole decision on a signed version list: directly by a trusted key (threshold 1), or by an
// online key of the key list (null: the center serves none). `keyListCheck`, when not null,
// receives the key list's check when one was made. `keyListProblem`, when the key list was not
// there to be checked, says why (for the reason).
CenterCheck checkSignedVersionList(const TrustedKeys& roots, const std::string* signatureText,
                                   const Prehash& hash, int64_t now, const SerialMemory& memory,
                                   const std::string& expectedCenter,
                                   const std::string* keyListText,
                                   const std::string* keyListSignatures,
                                   KeyListCheck* keyListCheck = nullptr,
                                   const std::string& keyListProblem = std::string());

// True when the version list's signature needs the center's key list: its key is not one the
// installation trusts directly (not in "trusted.pub", or a threshold above 1).
bool needsKeyList(const TrustedKeys& roots, const std::string& signatureText);

}  // namespace zktrust
