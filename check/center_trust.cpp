/*
 * Decides whether the update center's version list and registry archive may be used. `load` reads
 * the trusted keys and the expected center name, `acceptVersionList` checks a list against them
 * and against the remembered serials, and `acceptRegistry` then compares an archive with the
 * statement accepted there. The calls have to come in that order, because `accepted_` links them:
 * `load` and each new version list clear it, and it is set only after the serial memory is up to
 * date. Refusals are returned as false with a reason, logged or handed to the caller.
 */
#include "check/center_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "host/host_interfaces.h"
#include "host/invoke.h"
#include "platform/file_io.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "trust/center_check.h"
#include "trust/serial_memory.h"
#include "trust/sha256.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

// The path of a resource file of "updateservice", empty when the host has none of that name.
std::string resourcePath(const char* name) {
    auto* registry = static_cast<zko::ResourceRegistry*>(invoke(zko::kResourceRegistryId));
    zko::ComponentResources* resources =
        registry ? registry->getResources("updateservice", 1) : nullptr;
    return resources ? zko::toAnsi(resources->getResourcePath(name)) : std::string();
}

// The system's reason of the last failed call, in parentheses, or nothing when it left none.
std::string systemReason(int error) {
    return error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string();
}

// False with the reason in `why` (when given): the system's, or that the file is over `limit`.
bool readSmallFile(const std::string& path, size_t limit, std::string& out,
                   std::string* why = nullptr) {
    struct stat st {};
    // The type is tested before the open, since opening a FIFO would wait for a writer. When
    // `stat` itself fails, the open below fails or succeeds on its own and supplies the reason.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (why)
            *why = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
        return false;
    }
    // Cleared so that a value left by an earlier call is not reported as the reason of this one.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (why)
            *why = "cannot be read" + systemReason(errno);
        return false;
    }
    std::ostringstream text;
    // An empty file sets the failbit of `text` and not the badbit of `in`, so it counts as read
    // and `out` is empty.
    text << in.rdbuf();
    out = text.str();
    if (in.bad()) {
        if (why)
            *why = "cannot be read" + systemReason(errno);
        return false;
    }
    // The limit itself is allowed: with 4096, a file of 4096 bytes passes and one of 4097 is
    // refused. `out` keeps the text even then, so callers go by the result.
    if (out.size() > limit) {
        if (why)
            *why = "is larger than the limit of " + std::to_string(limit) + " bytes";
        return false;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    // For " abc\n" the first kept position is 1 and the last is 3, which gives 3 - 1 + 1 = 3
    // characters.
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// Keeps the key list accepted last; one that cannot be kept costs the next check a download.
void keepKeyList(const std::string& workingDirectory, const std::string& keyList,
                 const std::string& signatures) {
    const std::string listPath =
        zko::composeFullFileName(workingDirectory, CenterTrust::kKeptKeyListFile);
    const std::string signaturesPath =
        zko::composeFullFileName(workingDirectory, CenterTrust::kKeptKeyListSignaturesFile);
    std::string keptList, keptSignatures;
    // Both files are rewritten unless both already hold the same bytes.
    if (readSmallFile(listPath, zktrust::kMaxKeyListBytes, keptList) &&
        readSmallFile(signaturesPath, zktrust::kMaxKeyListBytes, keptSignatures) &&
        keptList == keyList && keptSignatures == signatures)
        return;
    // The signatures first: a list kept without its own never verifies, and is fetched anew.
    if (!zkplatform::writeFileAtomically(signaturesPath, signatures) ||
        !zkplatform::writeFileAtomically(listPath, keyList))
        zko::logLine(5, "The key list cannot be kept in ", workingDirectory, ": ",
                     zkplatform::lastFileError());
}

}  // namespace

// Tells whether the kept list names the key that made `signature`, so that it can serve for this
// version list. Only the ids are compared; the verdict on the list comes from
// `checkSignedVersionList`. On false the two output strings may already be filled and must not be
// used.
bool CenterTrust::keptKeyList(const std::string& workingDirectory, const std::string& signature,
                              std::string& keyList, std::string& keyListSignatures) const {
    zktrust::Signature parsed;
    zktrust::KeyList list;
    if (!zktrust::parseSignature(signature, parsed) ||
        !readSmallFile(zko::composeFullFileName(workingDirectory, kKeptKeyListFile),
                       zktrust::kMaxKeyListBytes, keyList) ||
        !readSmallFile(zko::composeFullFileName(workingDirectory, kKeptKeyListSignaturesFile),
                       zktrust::kMaxKeyListBytes, keyListSignatures) ||
        !zktrust::parseKeyList(keyList, list))
        return false;
    for (const zktrust::PublicKey& key : list.keys)
        if (key.id == parsed.id)
            return true;
    return false;
}

// False stops the check. True means either that keys were loaded or that there is no key file, in
// which case `roots_` stays empty and a warning is logged.
bool CenterTrust::load() {
    // Reset first, so that no early return leaves keys, a center name or an acceptance from a
    // previous load.
    roots_ = zktrust::TrustedKeys();
    expectedCenter_.clear();
    accepted_ = false;
    const std::string path = resourcePath(kKeysResource);
    std::string text;
    std::string why;
    if (path.empty() || !readSmallFile(path, 1 << 20, text, &why)) {
        // A key file that exists but cannot be read is an error and not a missing one; otherwise a
        // wrong file mode would be enough to turn verification off.
        if (!path.empty() && zko::fileExists(path)) {
            zkservice::logReason("Cannot start the update check: the trusted keys ", path, " ",
                                 why);
            return false;
        }
        zkservice::logWarning(
            "Warning!!! No trusted key (resource \"trusted.pub\" of \"updateservice\"): "
            "the update center's files are not verified");
        return true;
    }
    // Tested before parsing, so that a secret key in this file is reported as such and not as a
    // parse problem.
    if (zktrust::holdsSecretKey(text)) {
        const std::string line = "Cannot start the update check: the trusted keys " + path + " " +
                                 zktrust::secretKeyWarning();
        zko::logLine(1, line);
        zkcauses::noteLine(line);
        return false;
    }
    std::string problem;
    if (!zktrust::parseTrustedKeys(text, roots_, &problem)) {
        // Drops whatever the failed parse left behind, so no partial key set remains.
        roots_ = zktrust::TrustedKeys();
        zkservice::logReason("Cannot start the update check: the trusted keys ", path, " ",
                             problem);
        return false;
    }
    const std::string centerPath = resourcePath(kCenterResource);
    std::string center;
    // The center name is optional: without its file `expectedCenter_` stays empty and the load
    // still succeeds.
    if (!centerPath.empty() && readSmallFile(centerPath, 4096, center, &why)) {
        expectedCenter_ = trimmed(center);
    } else if (!centerPath.empty() && zko::fileExists(centerPath)) {
        // Unread, the center's name would not be checked at all.
        roots_ = zktrust::TrustedKeys();
        zkservice::logReason("Cannot start the update check: the trusted center name ", centerPath,
                             " ", why);
        return false;
    }
    return true;
}

// Checks the archive's hash, signature and serial, then records what was accepted. When `keyList`
// is given, `keyListSignatures` must be given too, since both are dereferenced once the list is
// accepted.
bool CenterTrust::acceptVersionList(const std::string& archive, const std::string* signature,
                                    const std::string& workingDirectory, std::string& reason,
                                    const std::string* keyList,
                                    const std::string* keyListSignatures,
                                    const std::string& keyListProblem) {
    // From here until the end `acceptRegistry` refuses, so a failed call cannot leave the previous
    // statement in force.
    accepted_ = false;
    keyListSerial_ = 0;
    zktrust::Prehash hash{};
    errno = 0;
    if (!zktrust::prehashFile(archive, hash)) {
        reason = "the version list " + archive + " cannot be read" + systemReason(errno);
        return false;
    }
    const std::string memoryPath = zko::composeFullFileName(workingDirectory, kSerialsFile);
    zktrust::SerialMemory memory;
    std::string remembered;
    std::string why;
    // A missing file is no error: `memory` then starts empty, as on a first run.
    const bool read = readSmallFile(memoryPath, 1 << 20, remembered, &why);
    if (read && !zktrust::SerialMemory::parse(remembered, memory)) {
        // A damaged memory would forget every serial: refuse rather than accept replays. An
        // empty or blank one is damaged too (nothing writes it so).
        reason = "the serial memory " + memoryPath + " is damaged";
        return false;
    }
    if (!read && zko::fileExists(memoryPath)) {
        // One that is there but cannot be read would forget every serial as well.
        reason = "the serial memory " + memoryPath + " " + why;
        return false;
    }
    zktrust::KeyListCheck list;
    const zktrust::CenterCheck check = zktrust::checkSignedVersionList(
        roots_, signature, hash, static_cast<int64_t>(std::time(nullptr)), memory, expectedCenter_,
        keyList, keyListSignatures, &list, keyListProblem);
    if (check.verdict != zktrust::Verdict::Accepted) {
        reason = check.reason;
        return false;
    }
    bool changed = memory.remember(expectedCenter_, zktrust::acceptedOf(check));
    // A key list that was not accepted is neither remembered nor kept; the version list's own
    // verdict was settled above.
    if (keyList && list.verdict == zktrust::KeyListVerdict::Accepted) {
        zktrust::SerialMemory::Accepted accepted;
        accepted.serial = list.list.serial;
        accepted.digest = list.digest;
        accepted.known = true;
        // `remember` stands on the left of `||` on purpose: with `changed` already true, the
        // reverse order would skip the call and the key list's serial would not be recorded.
        changed =
            memory.remember(expectedCenter_, accepted, zktrust::SerialMemory::Kind::KeyList) ||
            changed;
        keyListSerial_ = list.list.serial;
        keepKeyList(workingDirectory, *keyList, *keyListSignatures);
    }
    if (changed) {
        // Failure to write refuses the list, although its signature was accepted: with the serial
        // unrecorded, a later run could take an older list. The kept key list is different, as its
        // loss is only logged.
        if (!zkplatform::writeFileAtomically(memoryPath, memory.format())) {
            reason = "the serial memory " + memoryPath +
                     " cannot be written: " + zkplatform::lastFileError();
            return false;
        }
    }
    // Set last, when nothing can fail any more, so the statement and `accepted_` change together.
    statement_ = check.statement;
    keyId_ = check.keyId;
    accepted_ = true;
    return true;
}

// Needs an `acceptVersionList` that returned true since the last `load`; the archive is measured
// against that statement alone.
bool CenterTrust::acceptRegistry(const std::string& archive, std::string& reason) const {
    if (!accepted_) {
        reason = "no signed statement names a registry";
        return false;
    }
    return zktrust::registryMatchesStatement(archive, statement_, reason);
}
