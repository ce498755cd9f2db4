#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/timer.h>

#include "causes/causes.h"
#include "report/run_report.h"
#include "zko/component.h"
#include "zko/referenced.h"

class UpdateController;
class UpdateWindow;
class ComponentUpdater;
class ArtifactDownloader;
namespace zko {
class FileService;
}
namespace zkplatform {
class FileTransaction;
}

// Carries out the host's requests to update components: one run at a time, from the selection
// to finalisation or a cancel. Keeps the artifact downloads and the installed components across
// runs. Everything runs on the host's main thread.
class UpdateJob {
public:
    explicit UpdateJob(UpdateController* controller);
    ~UpdateJob();
    UpdateJob(const UpdateJob&) = delete;
    UpdateJob& operator=(const UpdateJob&) = delete;

    // The ids that will be updated; empty when the request is refused or nothing is newer.
    std::vector<std::string> start(const std::vector<std::string>& ids);
    // True while a run is under way.
    bool isUpdating() const;
    // True while a download may be started or restarted: a run is under way and the job is not
    // going. Once a run has ended (finalised or cancelled), a download still going runs to its
    // end, for a later run, but a failed one is not restarted and a waiting one is not started.
    bool mayStartDownloads() const { return !ending_ && (creatingUpdaters_ || isUpdating()); }
    // Ends the current run (the window's Exit and Cancel buttons): component event code 2.
    void cancel();
    // The overall percentage (0 to 100) of the artifact downloads: the bytes counted of those of
    // known size over the sum of their sizes, a download of unknown size counting as 100,000
    // bytes of which none is counted. Kept as sums that each download updates (addProgress()),
    // so it costs the same for any number of downloads.
    int32_t progressPercent() const;
    void addProgress(int64_t total, int64_t done);

    void createUpdaters(const zko::ComponentList& remotes);
    void finishIfDone();
    void componentInstalled(const std::string& id);
    void componentFailed(const std::string& id);
    void artifactExtracted(ArtifactDownloader* downloader);
    void artifactDownloadFailed(ArtifactDownloader* downloader);
    void artifactExtractFailed(ArtifactDownloader* downloader);

    // The download table (update/artifact_download.cpp). True: the caller waits for the
    // artifact's unpacking; false: it is downloaded and unpacked already.
    bool requestArtifact(zko::Artifact* artifact);
    void artifactDownloaded(ArtifactDownloader* downloader);
    void startNextDownload();
    // A new download (State::Waiting) of this location is in the table or about to be.
    void noteWaitingDownload(const std::string& location);
    // Gives back the slot of a download that completed, failed for good or was replaced.
    void releaseSlot(ArtifactDownloader* downloader);

    // The end of a run (update/finalisation.cpp).
    void finalise();
    // True when the "main" file was written (on its own, as a transaction of one file).
    bool writeMainFile(const zko::Component& component);
    // True when the "main" file was staged in `transaction`; otherwise its cause is logged.
    bool writeMainFile(const zko::Component& component, zkplatform::FileTransaction* transaction);
    std::string mainFileContent(const zko::Component& component) const;
    // The registry files of the run and "main", put in place together. False when nothing
    // could be changed or the change could not be finished (the cause is logged).
    bool commitRun(zko::FileService& files, zko::Component* mainComponent);
    // After a commit: the store keeps the current and the previous version of each component.
    void cleanStoreAfterCommit(zko::FileService& files);

    // The run report (update/update_report.cpp). beginReport() at the start of a run; each
    // artifact download that ended for good is noted; endReport() with the code the run's
    // component event carries writes the report, naming `cause` as the run's (or, when it names
    // none, the first failed component's).
    void beginReport();
    void noteDownload(const std::string& url, bool succeeded, const zkcauses::Cause& cause);
    // A step of the run as it happens: noted, and the report of the run under way written
    // (unsynced: the run's end writes it durably), so that a host can show the run as it goes.
    void noteStep(zkreport::StepKind kind, const std::string& subject, uint64_t size = 0);
    void endReport(int32_t code, zkcauses::Cause cause);
    // The line that says why a component of a failed run was not updated; its words are the
    // words of that component's cause in the report.
    void noteNotUpdated(const std::string& id, const std::string& cause);
    std::map<std::string, std::string> notUpdated_;
    // Why the last commitRun() failed.
    zkcauses::Cause commitFailure;

    // The artifact of a finished download (State::Done) of that location, else null.
    zko::Artifact* findDownloadedArtifact(const std::string& location) const;

    UpdateController* controller;
    // The window holder (update/update_window.h), made with the job and deleted with it.
    UpdateWindow* ui;
    // The overall sums of the downloads in the table (before `downloads`: they outlive it).
    int64_t progressTotal = 0;
    int64_t progressDone = 0;
    std::map<std::string, zko::ref_ptr<ComponentUpdater>> updaters;
    std::map<std::string, zko::ref_ptr<ArtifactDownloader>> downloads;
    std::map<std::string, zko::ref_ptr<ComponentUpdater>> installed;
    int32_t activeDownloads;
    // Components of the current run refused before an updater was made, with the reason in
    // words; they fail the run. Emptied by finalisation and cancel.
    std::map<std::string, zkcauses::Cause> refused;

private:
    // Takes out of `remotes` (into `refused`) what cannot be installed whole: a component whose
    // id differs from another's only in case or blanks, one an artifact of which was dropped
    // when the registry was read.
    void refuseUninstallable(zko::ComponentList& remotes);
    // Every download of a location before this one has been started (a state other than
    // State::Waiting), unless startAll_ is set: then every download in the table has. So finding
    // the next download to start does not walk the started ones again.
    std::string startCursor_;
    bool startAll_ = false;
    // Set first by the destructor: nothing is started while the job stops what it has.
    bool ending_ = false;
    // While createUpdaters() makes the run's updaters: they ask for their artifacts before they
    // are in `updaters`.
    bool creatingUpdaters_ = false;

    // The report of the current run, and its components' versions before it and offered.
    zkreport::RunReport report_;
    std::map<std::string, std::string> versionsBefore_;
    std::map<std::string, std::string> versionsOffered_;
    // The report of the run under way is written at most four times a second: a step that comes
    // sooner is written when the timer ends (a run of many small artifacts would otherwise
    // write a report that grows with each of its steps, once per step).
    std::unique_ptr<wxTimer> reportTimer_;
    bool reportPending_ = false;

    // Every updater waiting for the downloader's artifact is reported failed, then the run ends.
    void failWaitingUpdaters(ArtifactDownloader* downloader);
};
