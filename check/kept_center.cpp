// What a check keeps of the update center for the next one: conditional requests against the
// kept copies, extractions skipped for an archive already extracted, and the servers' Retry-After
// times (check/kept_copies.h). Steps of the UpdateController, on the main thread.

#include <algorithm>
#include <ctime>
#include <string>

#include "check/extraction_results.h"
#include "check/update_center_archives.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "trust/statement.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

// Empty when there is no file service.
std::string workingDirectory() {
    zko::FileService* files = fileService(1);
    return files ? files->workingDirectory() : std::string();
}

int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string extractedName(bool simpleVersion) {
    return simpleVersion ? "extracted simpleversion" : "extracted registry";
}

}  // namespace

// Starts a check: reads both records from the working directory and resets what the last check
// noted. In archiveSha256 and extractionSkipped, index 0 is the registry and 1 the simpleversion.
void UpdateController::loadKeptCenter() {
    const std::string directory = workingDirectory();
    kept.load(directory);
    retryTimes.load(directory, now());
    fetchedCopies.clear();
    fetchWhole.clear();
    checkUnchanged.clear();
    archiveSha256[0].clear();
    archiveSha256[1].clear();
    extractionSkipped[0] = extractionSkipped[1] = false;
}

// The validators for a conditional request. Empty ones are returned when the file must come whole
// or when nothing is kept of it from this very URL, as a validator means nothing for another
// address.
UCDownloadThread::Validators UpdateController::ifChangedFor(const std::string& file,
                                                            const std::string& url) {
    if (std::find(fetchWhole.begin(), fetchWhole.end(), file) != fetchWhole.end())
        return {};
    const KeptCopies::Copy* copy = kept.find(file, url);
    if (!copy)
        return {};
    return {copy->entityTag, copy->lastModified};
}

// Takes over a finished download. False means that the file has to be requested again, which
// happens only after a 304 whose kept copy is missing or no longer has the recorded hash.
bool UpdateController::takeFetched(const std::string& file, const std::string& url,
                                   const wxString& local, const UCDownloadThread& thread) {
    KeptCopies::Copy copy{url, thread.bodySha256(), thread.validators().entityTag,
                          thread.validators().lastModified};
    if (thread.notModified()) {
        const KeptCopies::Copy* keptCopy = kept.find(file, url);
        if (!keptCopy || !KeptCopies::holds(zko::toAnsi(local), keptCopy->sha256)) {
            // The server has what this installation kept, but the copy is not there any more as
            // it was kept: it is fetched again, whole.
            zko::logLine(5, "The kept copy ", zko::toAnsi(local), " of ", url,
                         " is missing or damaged: it is fetched again whole");
            // Both steps make ifChangedFor() return empty validators for the next request, so that
            // it is not answered with 304 again.
            fetchWhole.push_back(file);
            kept.drop(file);
            return false;
        }
        zko::logLine(5, "Unchanged on the update center (304 Not Modified): ", url,
                     "; the kept copy is used");
        // A 304 carries no file content, so the hash is that of the kept copy, which was just
        // compared with the file on disk.
        copy.sha256 = keptCopy->sha256;
        checkUnchanged.push_back(file);
    }
    // The signature is not extracted and has no slot. Storing its hash would overwrite the
    // registry's, since every name but "simpleversion" goes to index 0.
    if (file != "simpleversion.minisig")
        archiveSha256[file == "simpleversion" ? 1 : 0] = copy.sha256;
    // Held apart from the kept record until keepCenter(). The extraction steps save that record in
    // the middle of a check, and it must not name these copies yet.
    fetchedCopies[file] = copy;
    return true;
}

// Turns a 429 or 503 with a usable Retry-After into a RetryLater cause and stores the time for
// serverDeferred(). In all other cases the cause comes back unchanged.
zkcauses::Cause UpdateController::retryCause(const zkcauses::Cause& cause,
                                             const UCDownloadThread& thread) {
    if ((cause.httpStatus != 429 && cause.httpStatus != 503) || thread.retryAfter().empty())
        return cause;
    const int64_t delay = zkplatform::retryAfterSeconds(thread.retryAfter(), now());
    if (delay < 0)
        return cause;  // a value that is neither seconds nor a date: an ordinary failure
    // A delay of 120 gives now + 120 seconds. The cap also keeps the time within the range that
    // RetryTimes::load() accepts; a later one would be dropped when read back.
    const int64_t until = now() + std::min(delay, RetryTimes::kMaxDelaySeconds);
    std::vector<zko::UpdateCenterEntry> list =
        netInfo() ? netInfo()->updateCenters() : std::vector<zko::UpdateCenterEntry>();
    if (serverIndex < 0 || static_cast<size_t>(serverIndex) >= list.size())
        return cause;
    retryTimes.set(zko::toAnsi(list[serverIndex].simpleVersionUrl), until);
    std::string error;
    // A failed save is only logged: the time still holds in memory until the record is next
    // loaded.
    if (!retryTimes.save(workingDirectory(), &error))
        zko::logLine(5, "Warning!!! the Retry-After time cannot be kept: ", error);
    zkcauses::Cause later(zkcauses::ServerCause::RetryLater,
                          cause.words + "; the server asks to be contacted again after " +
                              zktrust::formatUtcTime(until) +
                              " (Retry-After: " + thread.retryAfter() + ")");
    // The new cause has its own kind and words, so the HTTP status and the curl code are carried
    // over by hand.
    later.httpStatus = cause.httpStatus;
    later.curlCode = cause.curlCode;
    zkservice::logReason("The update center ", zko::toAnsi(list[serverIndex].simpleVersionUrl),
                         " asks to be contacted again after ", zktrust::formatUtcTime(until));
    return later;
}

// True means that the stage has already been failed here, so the caller must not start the
// download. The key is the server's simpleVersionUrl, the same one retryCause() stores under.
bool UpdateController::serverDeferred() {
    std::vector<zko::UpdateCenterEntry> list =
        netInfo() ? netInfo()->updateCenters() : std::vector<zko::UpdateCenterEntry>();
    if (serverIndex < 0 || static_cast<size_t>(serverIndex) >= list.size())
        return false;
    const std::string url = zko::toAnsi(list[serverIndex].simpleVersionUrl);
    // 0 for a server without a stored time, which is always in the past.
    const int64_t until = retryTimes.until(url);
    if (until <= now())
        return false;
    const std::string words = "Not contacted: the update center " + url +
                              " asked not to be contacted before " + zktrust::formatUtcTime(until) +
                              " (Retry-After)";
    zkservice::logReason(words);
    noteCheckFile("simpleversion", url);
    stageFailed({zkcauses::RunCause::RetryLater, words});
    return true;
}

// Tells whether the extraction can be skipped. The stamp is a Copy with a second use: sha256 is
// the hash of the archive it came from, and url holds the fingerprint of the extracted result.
// Both must match, so neither a changed archive nor a changed result on disk is taken as current.
bool UpdateController::extractedAlready(bool simpleVersion) {
    const std::string& archive = archiveSha256[simpleVersion ? 1 : 0];
    const KeptCopies::Copy* stamp = kept.find(extractedName(simpleVersion));
    extractionSkipped[simpleVersion ? 1 : 0] = false;
    // Only an archive the server answered 304 for: a check that fetched it is extracted as
    // every check was before.
    const bool unchanged =
        std::find(checkUnchanged.begin(), checkUnchanged.end(),
                  simpleVersion ? "simpleversion" : "registry") != checkUnchanged.end();
    if (unchanged && stamp && !archive.empty() && stamp->sha256 == archive &&
        extractionResultPresent(workingDirectory(), simpleVersion) &&
        stamp->url ==
            KeptCopies::fingerprint(extractionResultPath(workingDirectory(), simpleVersion))) {
        zko::logLine(5, "The extracted ", simpleVersion ? "simpleversion" : "registry",
                     " is that of the archive in place: not extracted again");
        // Remembered for extractAgain(), which repeats an extraction only if it was skipped.
        extractionSkipped[simpleVersion ? 1 : 0] = true;
        return true;
    }
    if (stamp) {
        // The extraction replaces what the record names: it goes first, so that an extraction
        // cut short is never taken for a whole one.
        kept.drop(extractedName(simpleVersion));
        std::string error;
        if (!kept.save(workingDirectory(), &error))
            zko::logLine(5, "Warning!!! the record of the kept center cannot be written: ", error);
    }
    return false;
}

// Writes the stamp that extractedAlready() compares with later. The result must be complete on
// disk by now, as its fingerprint is taken here. Without an archive hash no stamp is written, and
// the next check extracts again.
void UpdateController::noteExtracted(bool simpleVersion) {
    const std::string& archive = archiveSha256[simpleVersion ? 1 : 0];
    if (archive.empty())
        return;
    kept.put(extractedName(simpleVersion),
             {KeptCopies::fingerprint(extractionResultPath(workingDirectory(), simpleVersion)),
              archive, std::string(), std::string()});
    std::string error;
    if (!kept.save(workingDirectory(), &error))
        zko::logLine(5, "Warning!!! the record of the kept center cannot be written: ", error);
}

// The second try for a skipped extraction whose result proves unreadable. True means that an
// extraction has been started. False means that the result came from this check's own run, so the
// failure stands.
bool UpdateController::extractAgain(bool simpleVersion) {
    if (!extractionSkipped[simpleVersion ? 1 : 0])
        return false;
    zko::logLine(5, "The extracted ", simpleVersion ? "simpleversion" : "registry",
                 " kept from an earlier check cannot be read: it is extracted again");
    // Cleared before the new run, so that a second failure returns false above instead of looping.
    extractionSkipped[simpleVersion ? 1 : 0] = false;
    kept.drop(extractedName(simpleVersion));
    archiveSha256[simpleVersion ? 1 : 0].clear();  // no skipping the next time round
    startExtraction(simpleVersion);
    return true;
}

// Used when files taken over by 304 do not pass together. If at least one of them was unchanged,
// the whole group is fetched again, so that old and new files are not mixed. False means that all
// came whole in this check and fetching again would bring nothing new.
bool UpdateController::refetchUnchanged(const std::vector<std::string>& files) {
    bool any = false;
    for (const std::string& file : files) {
        auto found = std::find(checkUnchanged.begin(), checkUnchanged.end(), file);
        if (found == checkUnchanged.end())
            continue;
        // Taken off the list, so that a second call for the same files returns false unless
        // another 304 has come in.
        checkUnchanged.erase(found);
        any = true;
    }
    if (!any)
        return false;
    for (const std::string& file : files) {
        if (std::find(fetchWhole.begin(), fetchWhole.end(), file) == fetchWhole.end())
            fetchWhole.push_back(file);
        // Neither the old record nor this check's copy may supply validators or be kept later.
        kept.drop(file);
        fetchedCopies.erase(file);
    }
    zko::logLine(5,
                 "What the update center answered 304 Not Modified for does not pass as the "
                 "current center: it is fetched again whole");
    return true;
}

// Moves the copies of this check into the kept record and saves it; the next check builds its
// conditional requests from them. Failures to write are only logged, as they cost no more than a
// full download later.
void UpdateController::keepCenter() {
    for (auto& [file, copy] : fetchedCopies) {
        if (copy.sha256.empty())
            kept.drop(file);  // nothing known of it to compare with later
        else
            kept.put(file, copy);
    }
    fetchedCopies.clear();
    const std::string directory = workingDirectory();
    std::string error;
    if (!kept.save(directory, &error))
        zko::logLine(5, "Warning!!! the record of the kept center cannot be written: ", error);
    std::vector<zko::UpdateCenterEntry> list =
        netInfo() ? netInfo()->updateCenters() : std::vector<zko::UpdateCenterEntry>();
    // The index is tested first because it selects the list entry. The times are written only when
    // clear() returns true.
    if (serverIndex >= 0 && static_cast<size_t>(serverIndex) < list.size() &&
        retryTimes.clear(zko::toAnsi(list[serverIndex].simpleVersionUrl)) &&
        !retryTimes.save(directory, &error))
        zko::logLine(5, "Warning!!! the Retry-After times cannot be written: ", error);
}
