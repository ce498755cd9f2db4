#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <wx/event.h>
#include <wx/string.h>

#include "causes/causes.h"
#include "check/center_trust.h"
#include "check/kept_copies.h"
#include "check/uc_download_thread.h"
#include "report/run_report.h"
#include "zko/referenced.h"
#include "zko/version.h"

class UpdateService;
class UpdateJob;
class ExtractProcess;
class StaleRegistryRemoval;
class RemoteComponentSet;
class wxProcess;
namespace zko {
class Component;
}

// The object behind the service facade. Owns the update job, holds the state of an update check
// and runs the check step by step on the host's main thread: each step is started by the
// completion event of a download thread or the termination report of an extraction child.
// Everything here runs on the main thread; the download threads only queue events for it.
class UpdateController : public wxEvtHandler {
public:
    explicit UpdateController(UpdateService* owner);
    ~UpdateController() override;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // ---- the check sequence ----
    // True when a check has completed already; false when one was started, refused or failed.
    bool startCheck();
    void downloadSimpleVersion();
    void downloadRegistry();
    void extractSimpleVersion();
    void extractRegistry();
    void readSimpleVersion();
    void compareVersions(RemoteComponentSet* set);
    void readRegistry();
    void completeCheck(RemoteComponentSet* set);
    // The stage failed for `cause`: the next server is tried, or the check fails.
    void stageFailed(const zkcauses::Cause& cause);
    // After an extraction that exited 0: true when it left its result; otherwise the stage fails
    // (logged as a failed extraction) and false.
    bool extractionLeftResult(bool simpleVersion);

    // Download completion events. Only those of the current `download` are taken (the event's
    // extra long is the serial of the thread that sent it); others are dropped.
    void onSimpleVersionDownloaded(wxThreadEvent& event);
    void onSimpleVersionDownloadFailed(wxThreadEvent& event);
    void onRegistryDownloaded(wxThreadEvent& event);
    void onRegistryDownloadFailed(wxThreadEvent& event);
    // Extraction termination reports, called by ExtractProcess.
    void onSimpleVersionExtracted();
    void onSimpleVersionExtractFailed();
    void onRegistryExtracted();
    void onRegistryExtractFailed();

    // ---- archives and extraction ----
    // Finds the "unrar" tool of the utility component and stores its path in unrarPath.
    bool locateTool(zko::Component* utility);
    // Starts the tool on the archive as an observed child; returns its pid, 0 when not started.
    long extractAsync(const wxString& archive, const std::string& destination, wxProcess* process);
    // Launches the tool through the shell with elevation; true when the shell accepted it.
    bool extractElevated(const wxString& archive, const std::string& destination);
    // A new numbered archive path in the update working directory (2.rar, 3.rar, ...).
    wxString nextArchiveName();

    // Starts the removal of the registries set aside (by this process or an earlier one),
    // unless one runs already; the holders set aside meanwhile go when it has ended. Called at
    // the start of every check and update run, so that no holder outlives the next run.
    void removeStaleRegistries();

    // ---- the update job ----
    std::vector<std::string> updateComponents(const std::vector<std::string>& ids);
    bool isUpdating() const;

    UpdateService* owner;
    zko::ref_ptr<RemoteComponentSet> checkResult;
    UpdateJob* job;
    zko::ref_ptr<UCDownloadThread> download;
    ExtractProcess* extraction;
    int32_t extractionPid;
    int32_t serverIndex;
    int32_t failures;
    bool checkCompleted;
    bool updatesAvailable;
    int32_t archiveCounter;
    wxString unrarPath;
    // Why the extraction that has just ended failed (set by ExtractProcess before it reports).
    std::string extractionCause;
    // Its exit status, as the observed child reported it.
    int extractionStatus = 0;
    // The child removing earlier registries set aside before an extraction, while it runs.
    StaleRegistryRemoval* staleRemoval = nullptr;
    // The trusted keys and what the current check accepted under them (check/center_trust.h).
    CenterTrust trust;
    // True while `download` fetches the version list's signature ("<url>.minisig").
    bool fetchingSignature = false;
    // 1 while `download` fetches the center's key list ("keys.pub" beside the version list), 2
    // its signatures ("keys.pub.minisig"); 0 otherwise. The version list's signature waits in
    // `pendingSignature`, the key list's text in `keyListText`.
    int fetchingKeyList = 0;
    std::string pendingSignature;
    std::string keyListText;

    // ---- the check's run report (check/check_report.cpp) ----
    // A new report for the check that starts now.
    void beginCheckReport();
    // A download of the check begins: `file` ("simpleversion", "registry") from `url`. Noted as
    // a step, and the report of the check under way is written.
    void noteCheckDownload(const std::string& file, const std::string& url);
    // The file the check fetches now from the current server, for its record.
    void noteCheckFile(const std::string& file, const std::string& url);
    // The current server's record: how it ended, and why when it failed.
    void noteServer(bool succeeded, const zkcauses::Cause& cause);
    // Writes the report with the code the check's notification carries, the check's cause and,
    // for a completed check, what its result offers.
    void endCheckReport(int32_t code, const zkcauses::Cause& cause,
                        const RemoteComponentSet* result);
    // The current check's report; its component records are kept only while it is written.
    zkreport::RunReport checkReport;
    std::string checkFile;
    std::string checkUrl;
    // The files the current server answered 304 for, for its record.
    std::vector<std::string> checkUnchanged;

    // ---- what checks keep between them (check/kept_center.cpp, check/kept_copies.h) ----
    // Reads the kept copies and the Retry-After times at the start of a check.
    void loadKeptCenter();
    // The validators to send for `file` fetched from `url`: those of its kept copy, unless the
    // copy was found unusable in this check (then none: the file is fetched whole).
    UCDownloadThread::Validators ifChangedFor(const std::string& file, const std::string& url);
    // Takes what the finished download `thread` of `file` gave. False when it was a 304 for a
    // kept copy that is gone or damaged (logged): the caller fetches the file again, whole.
    bool takeFetched(const std::string& file, const std::string& url, const wxString& local,
                     const UCDownloadThread& thread);
    // A failure of the server answering 429 or 503 with Retry-After becomes a retry-later cause,
    // and the time is kept; other failures are returned as they are.
    zkcauses::Cause retryCause(const zkcauses::Cause& cause, const UCDownloadThread& thread);
    // True (and the stage failed without contacting it) when the current server asked not to be
    // contacted before a time that has not come.
    bool serverDeferred();
    // Before an extraction: true when the extracted result in place came from the very archive
    // there now (nothing to extract; the caller reads it). Otherwise the record of it is dropped,
    // since the extraction replaces it.
    bool extractedAlready(bool simpleVersion);
    // After an extraction that left its result: it is the archive's.
    void noteExtracted(bool simpleVersion);
    // After a reading that failed: true when the result read was not extracted by this check,
    // which then extracts it again.
    bool extractAgain(bool simpleVersion);
    // After a verification or reading that failed: true when one of `files` was answered 304 in
    // this attempt; they are then fetched whole (the caller starts that download).
    bool refetchUnchanged(const std::vector<std::string>& files);
    // The check completed on the current server: what it fetched is kept for the next one, and
    // the server's Retry-After time is forgotten.
    void keepCenter();
    // ---- the phased rollout (check/held_back.cpp, check/rollout.h) ----
    // With a rollout in the accepted statement: the newer components of the version list
    // `set` that the rollout does not release to this installation (and the host did not ask
    // for) are kept in `heldBack`, and `set` has them as installed (at the installed version,
    // or not at all), so that they alone fetch no registry.
    void holdBack(RemoteComponentSet* set);
    // The same components taken out of the loaded registry `set`.
    void holdBackComponents(RemoteComponentSet* set);
    std::set<std::string> forcedUpdates;
    std::map<std::string, zko::Version> heldBack;
    int rolloutBucket = -1;

    KeptCopies kept;
    RetryTimes retryTimes;
    std::map<std::string, KeptCopies::Copy> fetchedCopies;
    std::vector<std::string> fetchWhole;
    // The SHA-256 of the version-list [1] and registry [0] archives in place, and whether this
    // check skipped their extraction.
    std::string archiveSha256[2];
    bool extractionSkipped[2] = {false, false};

private:
    bool isCurrentDownload(const wxThreadEvent& event) const;
    // Stops all work; called only by the destructor.
    void shutdown();
    // The download and extraction steps of the version list (true) or the registry (false).
    void startDownload(bool simpleVersion);
    void startExtraction(bool simpleVersion);
    // With trusted keys: the version list's signature, fetched after the version list, decides
    // whether it is extracted.
    void downloadSignature();
    // `cause`: why the signature's download failed (`overLimit`: its file was over the cap;
    // `httpStatus`: the server's answer, 0 when none came).
    void signatureFetched(bool succeeded, const std::string& cause = std::string(),
                          bool overLimit = false, int httpStatus = 0);
    // The key list's two files, fetched when the signature's key is not trusted directly.
    void downloadKeyList(int part);
    void keyListFetched(bool succeeded, const std::string& cause);
    // Decides on the version list under `signature` (null: none), with the key list's texts
    // when fetched (null otherwise; `keyListProblem` then says why).
    // `quiet`: a refusal is neither logged nor fails the stage (the kept key list was tried
    // first, the center's decides). True when accepted.
    bool decideVersionList(const std::string* signature, const std::string* keyList,
                           const std::string* keyListSignatures, const std::string& keyListProblem,
                           const std::string& missingCause, bool quiet = false);
    // Lets go of the running extraction child, if any: it gets the terminate signal and its
    // end is reported to nobody.
    void abandonExtraction();
    // Clears the way for an extraction's result: the registry is set aside and removed by a
    // child process; the version list is removed at once. False (logged) when it is still there.
    bool clearPreviousResult(bool simpleVersion);

    wxDECLARE_EVENT_TABLE();
};
