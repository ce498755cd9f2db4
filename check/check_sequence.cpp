// The update check: a chain of steps of the UpdateController, run on the main thread. Each step is
// started by the completion event of a download or the termination report of an extraction.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <wx/file.h>
#include <wx/log.h>

#include "check/extract_process.h"
#include "check/extraction_results.h"
#include "check/notifications.h"
#include "check/rollout.h"
#include "check/uc_download_thread.h"
#include "check/update_center_archives.h"
#include "metadata/installation_guard.h"
#include "metadata/remote_component_set.h"
#include "metadata/signed_center.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "trust/key_list.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

std::vector<zko::UpdateCenterEntry> serverList() {
    zko::NetInfo* net = netInfo();
    return net ? net->updateCenters() : std::vector<zko::UpdateCenterEntry>();
}

// The URL of the server in use, or none when the index is outside the current list.
bool currentUrl(int32_t index, bool simpleVersion, std::string* url) {
    std::vector<zko::UpdateCenterEntry> list = serverList();
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return false;
    *url = zko::toAnsi(simpleVersion ? list[index].simpleVersionUrl : list[index].registryUrl);
    return true;
}

std::string workingDirectory() {
    zko::FileService* files = fileService(1);
    return files ? files->workingDirectory() : std::string();
}

std::string workingPath(const std::string& name) {
    return zko::composeFullFileName(workingDirectory(), name);
}

// The line of a failed extraction of the version list (true) or the registry (false), followed
// by its cause when one is known.
void logExtractionFailed(int32_t serverIndex, bool simpleVersion, const std::string& cause) {
    std::string url;
    if (currentUrl(serverIndex, simpleVersion, &url)) {
        if (simpleVersion)
            zkservice::logReason("Cannot extract simpleversion ",
                                 ",  downloaded from update center ", url, " !");
        else
            zkservice::logReason("Cannot extract registry ", ",  downloaded from update center ",
                                 url, " !");
    }
    if (!cause.empty())
        zkservice::logReason("Extraction of ", simpleVersion ? "simpleversion" : "registry",
                             " failed: ", cause);
}

}  // namespace

bool UpdateController::isCurrentDownload(const wxThreadEvent& event) const {
    return download && event.GetExtraLong() == download->serial();
}

bool UpdateController::startCheck() {
    if (checkCompleted)
        return true;
    zko::ConfigInfo* config = configInfo();
    if (config && !config->isUpdateCheckEnabled())
        return false;

    zko::ComponentRegistry* installed = componentRegistry();
    zko::ref_ptr<zko::Component> utility(installed ? installed->getComponent("utility") : nullptr);
    zko::FileService* files = fileService(1);
    beginCheckReport();
    // Why the check cannot start; the host reads it in its log.
    const std::string kRefused = "Cannot start the update check: ";
    zkcauses::Cause refusal;
    if (!files) {
        refusal = {zkcauses::RunCause::HostIncomplete, "the host has no \"FileService\" service"};
    } else if (files->isUpdateCheckBlocked()) {
        refusal = {zkcauses::RunCause::CheckBlocked,
                   "the host blocks it (\"FileService\" isUpdateCheckBlocked)"};
    } else if (!utility) {
        refusal = {zkcauses::RunCause::HostIncomplete,
                   "the component \"utility\" is not installed"};
    } else if (!locateTool(utility.get())) {
        refusal = {zkcauses::ToolCause::Missing,
                   "the extraction tool " + utility->resolve("unrar") +
                       " of the component \"utility\" does not exist"};
    } else if (::access(zko::toAnsi(unrarPath).c_str(), X_OK) != 0) {
        const int error = errno;
        refusal = {zkcauses::ToolCause::NotRunnable,
                   "the extraction tool " + zko::toAnsi(unrarPath) +
                       " of the component \"utility\" cannot be run (" + std::strerror(error) +
                       ")"};
        refusal.osError = error;
    } else {
        zko::NetInfo* net = netInfo();
        if (!net)
            refusal = {zkcauses::RunCause::HostIncomplete, "the host has no \"NetInfo\" service"};
        else if (net->updateCenters().empty())
            refusal = {zkcauses::RunCause::HostIncomplete, "the host lists no update center"};
    }
    if (refusal.failed()) {
        zkservice::logReason(kRefused, refusal.words);
        refusal.words = kRefused + refusal.words;
    } else if (!trust.load()) {
        // The keys are read anew for every check; without any, one warning line.
        refusal = {zkcauses::TrustCause::NoTrustedKeys, "the trusted keys cannot be used"};
    }
    if (refusal.failed()) {
        endCheckReport(zko::kCheckFailed, refusal, nullptr);
        postCheckNotification(owner, zko::kCheckFailed);
        return false;
    }
    // What an earlier process left unfinished is repaired before the installed versions count
    // (skipped while another process holds the installation's lock).
    std::string busy;
    // The registries an earlier process set aside and did not remove (it was killed, or unloaded
    // during the removal) go now, whether or not this check extracts a registry.
    if (prepareInstallation(&busy, true))
        removeStaleRegistries();
    // A check that is still running is replaced as a whole: its download by the new one, and its
    // extraction child is let go here. Left running, that child would report to a controller
    // that no longer tracks it, even after the controller is gone.
    abandonExtraction();
    serverIndex = 0;
    // Every check may try each server of the list once, whatever a replaced check had used up.
    failures = 0;
    loadKeptCenter();
    forcedUpdates = rollout::takeForcedUpdates(files->workingDirectory());
    heldBack.clear();
    rolloutBucket = -1;
    downloadSimpleVersion();
    return false;
}

void UpdateController::downloadSimpleVersion() {
    startDownload(true);
}

void UpdateController::downloadRegistry() {
    startDownload(false);
}

void UpdateController::startDownload(bool simpleVersion) {
    wxString local = simpleVersion ? simpleVersionArchive() : registryArchive();
    std::vector<zko::UpdateCenterEntry> list = serverList();
    if (serverIndex < 0 || static_cast<size_t>(serverIndex) >= list.size())
        serverIndex = 0;
    download.reset();
    fetchingSignature = false;
    fetchingKeyList = 0;
    if (list.empty()) {
        // The server list went away after the check started: nothing to download from.
        stageFailed({zkcauses::RunCause::HostIncomplete, "the host lists no update center"});
        return;
    }
    const zko::UpdateCenterEntry& entry = list[serverIndex];
    // A server that asked not to be contacted yet is not (its stage fails at once).
    if (simpleVersion && serverDeferred())
        return;
    // A signed registry is capped at the size its statement gives it.
    const int64_t cap =
        !simpleVersion && trust.active() ? std::max<int64_t>(trust.registrySize(), 1) : 0;
    const std::string file = simpleVersion ? "simpleversion" : "registry";
    const std::string url = zko::toAnsi(simpleVersion ? entry.simpleVersionUrl : entry.registryUrl);
    noteCheckFile(file, url);
    download = new UCDownloadThread(
        this, simpleVersion, local, simpleVersion ? entry.simpleVersionUrl : entry.registryUrl, cap,
        cap > 0 ? "the size the signed statement gives the registry" : nullptr,
        ifChangedFor(file, url));
}

void UpdateController::downloadSignature() {
    std::vector<zko::UpdateCenterEntry> list = serverList();
    if (serverIndex < 0 || static_cast<size_t>(serverIndex) >= list.size()) {
        stageFailed({zkcauses::RunCause::HostIncomplete, "the host lists no update center"});
        return;
    }
    noteCheckFile("simpleversion.minisig",
                  zko::toAnsi(list[serverIndex].simpleVersionUrl + wxS(".minisig")));
    const wxString local = simpleVersionArchive() + wxS(".minisig");
    download = new UCDownloadThread(
        this, true, local, list[serverIndex].simpleVersionUrl + wxS(".minisig"),
        CenterTrust::kMaxSignatureBytes, "the most a signature file may have",
        ifChangedFor("simpleversion.minisig",
                     zko::toAnsi(list[serverIndex].simpleVersionUrl + wxS(".minisig"))));
    fetchingSignature = true;
}

namespace {

// The text of a fetched file of at most `limit` bytes; empty when it cannot be read.
std::string fetchedText(const wxString& path, int64_t limit) {
    std::string text;
    wxFile file;
    wxLogNull quiet;
    if (file.Open(path)) {
        const wxFileOffset length = file.Length();
        if (length > 0 && length <= limit) {
            text.resize(static_cast<size_t>(length));
            if (file.Read(&text[0], text.size()) != static_cast<ssize_t>(text.size()))
                text.clear();
        }
    }
    return text;
}

// The URL of a file beside the version list.
wxString besideVersionList(const wxString& simpleVersionUrl, const char* name) {
    const int slash = simpleVersionUrl.Find('/', true);
    return (slash == wxNOT_FOUND ? wxString() : simpleVersionUrl.Left(slash + 1)) +
           wxString::FromUTF8(name);
}

}  // namespace

void UpdateController::signatureFetched(bool succeeded, const std::string& cause, bool overLimit,
                                        int httpStatus) {
    fetchingSignature = false;
    std::string url;
    const bool known = currentUrl(serverIndex, true, &url);
    const std::string text = succeeded ? fetchedText(simpleVersionArchive() + wxS(".minisig"),
                                                     CenterTrust::kMaxSignatureBytes)
                                       : std::string();
    // Only a signature the server does not have makes the version list unsigned; one too large
    // to be one, or one that did not arrive, is said as such.
    const bool absent = httpStatus == 404 || httpStatus == 410;
    if (!succeeded && (overLimit || (!absent && !cause.empty()))) {
        const std::string why = overLimit
                                    ? "is larger than the limit of " +
                                          std::to_string(CenterTrust::kMaxSignatureBytes) + " bytes"
                                    : "cannot be downloaded: " + cause;
        if (known)
            zkservice::logReason("Refused simpleversion from update center ", url,
                                 ": the signature ", url, ".minisig ", why);
        stageFailed({zkcauses::TrustCause::VersionListRefused,
                     "Refused simpleversion from update center " + url + ": the signature " + url +
                         ".minisig " + why});
        return;
    }
    if (succeeded && trust.needsKeyList(text)) {
        // Signed by a key the installation does not trust directly: the key list accepted last
        // (kept in the working directory) or the center's may name it. The kept one is the
        // highest accepted, so it decides as the same list served by the center would.
        std::string kept, keptSignatures;
        if (trust.keptKeyList(workingDirectory(), text, kept, keptSignatures) &&
            decideVersionList(&text, &kept, &keptSignatures, std::string(), std::string(), true))
            return;
        pendingSignature = text;
        downloadKeyList(1);
        return;
    }
    decideVersionList(succeeded ? &text : nullptr, nullptr, nullptr, std::string(),
                      " (no signature at " + url + ".minisig" +
                          (cause.empty() ? std::string() : ": " + cause) + ")");
}

void UpdateController::downloadKeyList(int part) {
    std::vector<zko::UpdateCenterEntry> list = serverList();
    if (serverIndex < 0 || static_cast<size_t>(serverIndex) >= list.size()) {
        stageFailed({zkcauses::RunCause::HostIncomplete, "the host lists no update center"});
        return;
    }
    const char* name = part == 1 ? "keys.pub" : "keys.pub.minisig";
    noteCheckFile(name, zko::toAnsi(besideVersionList(list[serverIndex].simpleVersionUrl, name)));
    download = new UCDownloadThread(this, true, zko::composeFullFileName(workingDirectory(), name),
                                    besideVersionList(list[serverIndex].simpleVersionUrl, name),
                                    static_cast<int64_t>(zktrust::kMaxKeyListBytes),
                                    "the most a key list file may have");
    fetchingKeyList = part;
}

void UpdateController::keyListFetched(bool succeeded, const std::string& cause) {
    const int part = fetchingKeyList;
    fetchingKeyList = 0;
    std::vector<zko::UpdateCenterEntry> list = serverList();
    const wxString url = serverIndex >= 0 && static_cast<size_t>(serverIndex) < list.size()
                             ? besideVersionList(list[serverIndex].simpleVersionUrl,
                                                 part == 1 ? "keys.pub" : "keys.pub.minisig")
                             : wxString();
    const std::string signature = pendingSignature;
    if (!succeeded) {
        pendingSignature.clear();
        keyListText.clear();
        decideVersionList(
            &signature, nullptr, nullptr,
            "no key list at " + zko::toAnsi(url) + (cause.empty() ? std::string() : ": " + cause),
            std::string());
        return;
    }
    const std::string text = fetchedText(
        zko::composeFullFileName(workingDirectory(), part == 1 ? "keys.pub" : "keys.pub.minisig"),
        static_cast<int64_t>(zktrust::kMaxKeyListBytes));
    if (part == 1) {
        keyListText = text;
        downloadKeyList(2);
        return;
    }
    const std::string keyList = keyListText;
    pendingSignature.clear();
    keyListText.clear();
    decideVersionList(&signature, &keyList, &text, std::string(), std::string());
}

bool UpdateController::decideVersionList(const std::string* signature, const std::string* keyList,
                                         const std::string* keyListSignatures,
                                         const std::string& keyListProblem,
                                         const std::string& missingCause, bool quiet) {
    std::string url;
    const bool known = currentUrl(serverIndex, true, &url);
    std::string reason;
    if (!trust.acceptVersionList(zko::toAnsi(simpleVersionArchive()), signature, workingDirectory(),
                                 reason, keyList, keyListSignatures, keyListProblem)) {
        if (quiet)
            return false;
        if (!signature)
            reason += missingCause;
        // A 304 the server should not have given (an entity changed under the same
        // validators): what it said was unchanged is fetched whole before anything is refused.
        if (refetchUnchanged({"simpleversion", "simpleversion.minisig"})) {
            downloadSimpleVersion();
            return false;
        }
        if (known)
            zkservice::logReason("Refused simpleversion from update center ", url, ": ", reason);
        zkcauses::Cause refused(zkcauses::TrustCause::VersionListRefused,
                                "Refused simpleversion from update center " + url + ": " + reason);
        refused.keyId = trust.keyId();
        stageFailed(refused);
        return false;
    }
    if (known) {
        if (trust.keyListSerial() != 0)
            zko::logLine(5, "Verified simpleversion from update center ", url, ": serial ",
                         static_cast<unsigned long long>(trust.serial()), ", key ", trust.keyId(),
                         " of the key list serial ",
                         static_cast<unsigned long long>(trust.keyListSerial()));
        else
            zko::logLine(5, "Verified simpleversion from update center ", url, ": serial ",
                         static_cast<unsigned long long>(trust.serial()), ", key ", trust.keyId());
    }
    noteCheckFile("simpleversion", url);  // what the check goes on with
    extractSimpleVersion();
    return true;
}

void UpdateController::onSimpleVersionDownloaded(wxThreadEvent& event) {
    if (!isCurrentDownload(event))
        return;  // sent by a download that has been replaced since
    const zko::ref_ptr<UCDownloadThread> done = download;
    download.reset();
    if (fetchingKeyList != 0) {
        keyListFetched(true, std::string());
        return;
    }
    std::string url;
    const bool known = currentUrl(serverIndex, true, &url);
    if (fetchingSignature) {
        if (!takeFetched("simpleversion.minisig", url + ".minisig",
                         simpleVersionArchive() + wxS(".minisig"), *done)) {
            downloadSignature();  // the kept signature is gone: fetched whole
            return;
        }
        signatureFetched(true);
        return;
    }
    if (!takeFetched("simpleversion", url, simpleVersionArchive(), *done)) {
        downloadSimpleVersion();
        return;
    }
    if (known) {
        zko::logLine(5, "Download simpleversion from update center ", url);
        noteCheckDownload("simpleversion", url);
    }
    if (trust.active()) {
        downloadSignature();  // nothing is extracted before it is verified
        return;
    }
    extractSimpleVersion();
}

void UpdateController::onRegistryDownloaded(wxThreadEvent& event) {
    if (!isCurrentDownload(event))
        return;  // sent by a download that has been replaced since
    const zko::ref_ptr<UCDownloadThread> done = download;
    download.reset();
    std::string url;
    const bool known = currentUrl(serverIndex, false, &url);
    if (!takeFetched("registry", url, registryArchive(), *done)) {
        downloadRegistry();
        return;
    }
    if (known) {
        zko::logLine(5, "Download registry from update center ", url);
        noteCheckDownload("registry", url);
    }
    std::string reason;
    if (trust.active() && !trust.acceptRegistry(zko::toAnsi(registryArchive()), reason)) {
        if (refetchUnchanged({"registry"})) {
            downloadRegistry();
            return;
        }
        if (known)
            zkservice::logReason("Refused registry from update center ", url, ": ", reason);
        zkcauses::Cause refused(zkcauses::TrustCause::RegistryRefused,
                                "Refused registry from update center " + url + ": " + reason);
        refused.keyId = trust.keyId();
        stageFailed(refused);
        return;
    }
    extractRegistry();
}

void UpdateController::onSimpleVersionDownloadFailed(wxThreadEvent& event) {
    if (!isCurrentDownload(event))
        return;
    const zkcauses::Cause cause = retryCause(download->failure(), *download);
    for (const std::string& line : download->told())
        zkcauses::noteLine(line);
    download.reset();
    if (cause.stage == zkcauses::Stage::ServerAnswer &&
        cause.code == static_cast<int>(zkcauses::ServerCause::RetryLater)) {
        // The server asks to be left alone, whichever of its files this was.
        fetchingKeyList = 0;
        fetchingSignature = false;
        pendingSignature.clear();
        keyListText.clear();
        stageFailed(cause);
        return;
    }
    if (fetchingKeyList != 0) {
        keyListFetched(false, zko::toAnsi(event.GetString()));
        return;
    }
    if (fetchingSignature) {
        signatureFetched(false, zko::toAnsi(event.GetString()), event.GetInt() != 0,
                         cause.httpStatus);
        return;
    }
    std::string url;
    if (currentUrl(serverIndex, true, &url))
        zkservice::logReason("Cannot download simpleversion from update center  ", url, " !");
    stageFailed(cause);
}

void UpdateController::onRegistryDownloadFailed(wxThreadEvent& event) {
    if (!isCurrentDownload(event))
        return;
    const zkcauses::Cause cause = retryCause(download->failure(), *download);
    for (const std::string& line : download->told())
        zkcauses::noteLine(line);
    download.reset();
    std::string url;
    if (currentUrl(serverIndex, false, &url))
        zkservice::logReason("Cannot download registry from update center ", url, " !");
    stageFailed(cause);
}

bool UpdateController::extractionLeftResult(bool simpleVersion) {
    if (extractionResultPresent(workingDirectory(), simpleVersion))
        return true;
    // Exit code 0, but nothing to read: the tool failed all the same.
    extraction = nullptr;
    logExtractionFailed(serverIndex, simpleVersion, std::string());
    const std::string missing = extractionResultPath(workingDirectory(), simpleVersion);
    zkservice::logReason("The extraction left no ", missing);
    stageFailed({zkcauses::ToolCause::NoResult, "The extraction left no " + missing});
    return false;
}

void UpdateController::onSimpleVersionExtracted() {
    if (!extractionLeftResult(true))
        return;
    extraction = nullptr;
    noteExtracted(true);
    std::string url;
    if (currentUrl(serverIndex, true, &url))
        zko::logLine(5, "extract simpleversion OK ", ", downloaded from update center ", url);
    readSimpleVersion();
}

void UpdateController::onRegistryExtracted() {
    if (!extractionLeftResult(false))
        return;
    extraction = nullptr;
    noteExtracted(false);
    std::string url;
    if (currentUrl(serverIndex, false, &url))
        zko::logLine(5, "extract registry OK ", " ,downloaded from update center ", url);
    readRegistry();
}

void UpdateController::onSimpleVersionExtractFailed() {
    if (!extraction)
        return;
    extraction = nullptr;
    logExtractionFailed(serverIndex, true, extractionCause);
    zkcauses::Cause failed(zkcauses::ToolCause::Failed, extractionCause);
    failed.exitStatus = extractionStatus;
    stageFailed(failed);
}

void UpdateController::onRegistryExtractFailed() {
    if (!extraction)
        return;
    extraction = nullptr;
    logExtractionFailed(serverIndex, false, extractionCause);
    zkcauses::Cause failed(zkcauses::ToolCause::Failed, extractionCause);
    failed.exitStatus = extractionStatus;
    stageFailed(failed);
}

void UpdateController::readSimpleVersion() {
    zko::ref_ptr<RemoteComponentSet> set(new RemoteComponentSet);
    set->readSimpleVersionFile(workingPath("simpleversion"));
    if (set->kind == RemoteComponentSet::Kind::Nothing) {
        if (extractAgain(true))
            return;
        if (refetchUnchanged({"simpleversion", "simpleversion.minisig"})) {
            downloadSimpleVersion();
            return;
        }
        stageFailed({zkcauses::ServerCause::VersionListUnusable,
                     "the version list names no usable component"});
    } else {
        compareVersions(set.get());
    }
}

void UpdateController::compareVersions(RemoteComponentSet* set) {
    zko::ref_ptr<RemoteComponentSet> hold(set);
    if (trust.active())
        trust.listedVersions = set->versions;
    holdBack(set);
    if (checkResult) {
        if (set->isNewerThan(*checkResult))
            downloadRegistry();
        return;
    }
    if (set->isUpdateAvailable(componentRegistry(), heldBackVersions())) {
        downloadRegistry();
        return;
    }
    // The state is set before the notification: a bus may deliver it at once, and its listener
    // asks the service whether the check has completed.
    const bool notify = !checkCompleted;
    checkCompleted = true;
    failures = 0;
    checkResult = set;
    keepCenter();
    if (notify) {
        noteServer(true, zkcauses::Cause());
        endCheckReport(zko::kCheckFinished, zkcauses::Cause(), set);
        postCheckNotification(owner, zko::kCheckFinished);
    }
}

void UpdateController::readRegistry() {
    std::vector<zko::UpdateCenterEntry> list = serverList();
    wxString server;
    if (serverIndex >= 0 && static_cast<size_t>(serverIndex) < list.size()) {
        server = list[serverIndex].registryUrl;
        zko::logLine(7, "Load remote registry from ", server);
    }
    zko::ref_ptr<RemoteComponentSet> set(new RemoteComponentSet);
    set->loadRegistry(workingPath("registry"), server);
    std::string reason;
    if (set->kind != RemoteComponentSet::Kind::Nothing && trust.active()) {
        if (!registryMatchesVersionList(trust.listedVersions, *set, reason)) {
            if (extractAgain(false))
                return;
            if (refetchUnchanged({"registry"})) {
                downloadRegistry();
                return;
            }
            zkservice::logReason("Refused registry from update center ", zko::toAnsi(server), ": ",
                                 reason);
            stageFailed(
                {zkcauses::TrustCause::RegistryNotListed,
                 "Refused registry from update center " + zko::toAnsi(server) + ": " + reason});
            return;
        }
        set->verified = true;
        holdBackComponents(set.get());
    }
    if (set->kind == RemoteComponentSet::Kind::Nothing) {
        if (extractAgain(false))
            return;
        if (refetchUnchanged({"registry"})) {
            downloadRegistry();
            return;
        }
        stageFailed(
            {zkcauses::ServerCause::RegistryUnusable, "the registry names no usable component"});
    } else {
        completeCheck(set.get());
    }
}

void UpdateController::completeCheck(RemoteComponentSet* set) {
    zko::ref_ptr<RemoteComponentSet> hold(set);
    const bool notify = !checkCompleted;  // state first, then the notification
    checkCompleted = true;
    failures = 0;
    updatesAvailable = true;
    checkResult = set;
    keepCenter();
    if (notify) {
        noteServer(true, zkcauses::Cause());
        endCheckReport(zko::kCheckFinished, zkcauses::Cause(), set);
        postCheckNotification(owner, zko::kCheckFinished);
    }
}

void UpdateController::stageFailed(const zkcauses::Cause& cause) {
    noteServer(false, cause);
    fetchedCopies.clear();  // only a server whose check completed is kept
    ++failures;
    std::vector<zko::UpdateCenterEntry> list = serverList();
    if (static_cast<size_t>(failures) < list.size()) {
        ++serverIndex;
        downloadSimpleVersion();
        return;
    }
    failures = 0;  // state first, then the notifications
    // The first server's cause is the check's: every later one was tried only after it.
    zkcauses::Cause first = cause;
    for (const zkreport::ServerRecord& server : checkReport.servers) {
        if (!server.succeeded) {
            first = server.cause;
            break;
        }
    }
    endCheckReport(zko::kCheckFailed, first, nullptr);
    postCheckNotification(owner, zko::kCheckFailed);
    postComponentEvent(zko::kCheckFailedEverywhere);
}
