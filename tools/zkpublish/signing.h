#pragma once
// What zkpublish does with minisign keys: reading a secret key (asking for its password), making
// a key pair, signing a publication's version list and checking a published center.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trust/minisign.h"
#include "trust/sha256.h"

namespace zkpublish {

// The environment variable that holds a secret key's password; without it, zkpublish asks on
// the terminal. The password is never printed or logged.
constexpr char kPasswordVariable[] = "ZKPUBLISH_KEY_PASSWORD";

// How a publication is signed (PublishOptions::signing).
struct SigningOptions {
    std::shared_ptr<zktrust::SecretKey> key;
    uint64_t serial = 0;  // 0: the previous publication's serial plus one (1 for the first)
    int64_t expires = 0;  // seconds since 1970, UTC
    std::string center;   // the statement's center= name; empty for none
    int rollout = -1;     // the statement's rollout= percentage; -1 for none (all installations)
};

// Reads and opens the secret-key file at `path`; the password comes from kPasswordVariable or
// the terminal when the key has one. False with the reason in `error` ("<path>: cannot be read
// (...)", "... is a minisign public key, not a secret key", "... the key file is damaged", a
// wrong password).
bool loadSecretKey(const std::string& path, zktrust::SecretKey& key, std::string& error);

// The password for a key: kPasswordVariable when set, otherwise asked on the terminal without
// echo (twice when `confirm`). False when there is neither, or the two answers differ.
bool readPassword(const char* prompt, bool confirm, std::string& password, std::string& error);

// The record of the last serial published into an output (kept beside the signature, so that an
// unsigned publication over a signed center hands the serial on to the next signed one).
constexpr char kSerialRecordName[] = "zkpublish.serial";

// The serial of the previous publication in `directory`, whatever key signed it and whatever
// center name it gave: the higher of its signed statement's and of its record's; 0 for none.
// `isSigned`, when given, says whether the center there has a signature. False, with the reason,
// when its signature or statement cannot be read.
bool previousSerial(const std::string& directory, uint64_t& serial, bool* isSigned = nullptr,
                    std::string* why = nullptr);

// The exit code of a publication or sub-command whose signing key cannot be used.
constexpr int kExitKeyUnusable = 4;
// The exit code of verify for a center that is valid but expires within --warn-days.
constexpr int kExitExpiresSoon = 5;

// The longest validity of a signature without --long-expiry, and with it (days). A signature
// valid for years is a center that a mirror can serve for years after it was replaced.
constexpr unsigned long long kMaxExpiresDays = 366;
constexpr unsigned long long kMaxLongExpiresDays = 36500;
// Empty when `days` is a validity zkpublish takes (`longExpiry`: --long-expiry given),
// otherwise why not.
std::string expiresDaysProblem(unsigned long long days, bool longExpiry);

// The sub-commands "keygen" and "verify": argv without "zkpublish". Exit codes as for a
// publication (0 done, 1 refused, 2 bad command line, 3 writing failed).
int runKeygen(const std::vector<std::string>& args);
// "resign OUTPUT --sign KEY [--expires-days DAYS [--long-expiry]] [--center NAME]": a new
// signature of the center in OUTPUT with the next serial and a new expiry, its registry checked
// against the previous statement, nothing repacked.
int runResign(const std::vector<std::string>& args);
// The key-list ceremony (docs/publishing.md): "keylist new FILE --key PUB... [--serial N |
// --previous OLD] [--expires-days DAYS [--long-expiry]]" writes a key list of online keys;
// "keylist sign FILE --sign ROOT" adds a root's signature to FILE.minisig; "keylist verify FILE
// --key TRUSTED" says whose signatures count and whether the threshold is met.
int runKeyList(const std::vector<std::string>& args);

// The key list's file names in a center.
constexpr char kKeyListName[] = "keys.pub";
constexpr char kKeyListSignaturesName[] = "keys.pub.minisig";
int runVerify(const std::vector<std::string>& args, const std::string& unrarPath);

}  // namespace zkpublish
