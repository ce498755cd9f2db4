#pragma once
// What the update check trusts: the public keys of the resource file "trusted.pub" of the
// component "updateservice" (one or more minisign public keys, one after the other), the center
// name of its optional resource file "trusted.center", and the memory of the highest serial
// accepted, one sequence per center ("trusted.serials" in the update working directory,
// trust/serial_memory.h).
//
// With keys, every version list must come with a signature from one of them whose statement is
// readable, unexpired, not older than the memory, and for the expected center; the registry must
// then have the statement's size and SHA-256. Without keys the check runs as before, with one
// warning line. Main thread only.

#include <map>
#include <string>
#include <vector>

#include "trust/key_list.h"
#include "trust/minisign.h"
#include "trust/statement.h"
#include "zko/version.h"

class CenterTrust {
public:
    // The resource names, and the memory's file name in the update working directory.
    static constexpr const char* kKeysResource = "trusted.pub";
    static constexpr const char* kCenterResource = "trusted.center";
    static constexpr const char* kSerialsFile = "trusted.serials";
    // The key list accepted last and its signatures, kept in the update working directory.
    static constexpr const char* kKeptKeyListFile = "trusted.keylist";
    static constexpr const char* kKeptKeyListSignaturesFile = "trusted.keylist.minisig";
    // The most bytes a signature file may have.
    static constexpr int64_t kMaxSignatureBytes = 4096;

    // Reads the keys anew, at the start of every check. False (logged) when "trusted.pub" is
    // there but holds no usable key: the check must not start. Without the file: true, one
    // warning line, and active() is false.
    bool load();
    bool active() const { return !roots_.keys.empty(); }
    // True when a version list under `signature` needs the center's key list (its key is not
    // trusted directly; trust/key_list.h).
    bool needsKeyList(const std::string& signature) const {
        return zktrust::needsKeyList(roots_, signature);
    }
    // The key list accepted last (kept in `workingDirectory`), when it names the key of
    // `signature`: checked again like one the center serves, it spares fetching the center's.
    bool keptKeyList(const std::string& workingDirectory, const std::string& signature,
                     std::string& keyList, std::string& keyListSignatures) const;

    // The version-list archive at `archive` against the signature text (null: none could be
    // fetched). True when accepted: the statement is kept for the registry and its serial
    // remembered in `workingDirectory`. False with the reason for the log line.
    // `keyList` and `keyListSignatures`: the center's key list, when fetched (otherwise
    // `keyListProblem` may say why it is not there); an accepted key list's serial is remembered
    // with the version list's.
    bool acceptVersionList(const std::string& archive, const std::string* signature,
                           const std::string& workingDirectory, std::string& reason,
                           const std::string* keyList = nullptr,
                           const std::string* keyListSignatures = nullptr,
                           const std::string& keyListProblem = std::string());
    // The registry archive against the accepted statement.
    bool acceptRegistry(const std::string& archive, std::string& reason) const;
    // What the accepted statement says of the registry archive's size (the download's cap).
    int64_t registrySize() const { return statement_.registrySize; }
    const std::string& keyId() const { return keyId_; }
    uint64_t serial() const { return statement_.serial; }
    // The accepted statement's rollout percentage; -1 when it gives none.
    int rollout() const { return accepted_ ? statement_.rollout : -1; }
    // The serial of the key list that named the signer; 0 when a trusted key signed directly.
    uint64_t keyListSerial() const { return keyListSerial_; }

    // The versions of the accepted version list, by id: what its registry may offer.
    std::map<std::string, zko::Version> listedVersions;

private:
    zktrust::TrustedKeys roots_;
    uint64_t keyListSerial_ = 0;
    std::string expectedCenter_;
    bool accepted_ = false;
    zktrust::Statement statement_;
    std::string keyId_;
};
