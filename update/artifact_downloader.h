#pragma once

#include <cstdint>
#include <string>

#include <wx/string.h>

#include "causes/causes.h"
#include "zko/artifact.h"
#include "zko/referenced.h"

class UpdateJob;
class ArtifactEventSink;
class AFDownloadThread;
class ArtifactExtractProcess;
class UnpackTimer;

// The download and unpacking of one artifact for the update job's table `downloads`. Lives as
// long as its entry: until a newer revision replaces it or the job goes. Main thread only; its
// threads reach it only through the sink's event queue.
class ArtifactDownloader : public zko::SafeReferenced {
public:
    ArtifactDownloader(UpdateJob* job, zko::Artifact* artifact, const wxString& localFile);
    ~ArtifactDownloader() override;
    ArtifactDownloader(const ArtifactDownloader&) = delete;
    ArtifactDownloader& operator=(const ArtifactDownloader&) = delete;

    // State::Waiting only: starts the first download thread and moves to State::Running. A thread
    // that cannot be started counts as a failed attempt (its failure event is queued here).
    bool startDownload();
    // State 1 with at most 5 restarts done, while a run is under way
    // (UpdateJob::mayStartDownloads()): starts the next attempt.
    bool retryDownload();

    // Sets the announced size (0: not known yet) and the bytes counted, and brings the job's
    // overall sums up to date. totalSize and countedBytes are changed only through this.
    void setProgress(int64_t total, int64_t counted);
    // Takes this download out of the job's overall sums (it left the table); for good.
    void leaveProgress();

    // Unpacking (update/artifact_unpacking.cpp).
    void unpack();
    // After the tool ended with 0: moves the artifact's file from the staging directory to its
    // place. False, with `why`, when the archive did not hold it as a regular file or the place
    // cannot be used. The staging directory is removed either way.
    bool placeUnpacked(std::string* why);
    bool placeInStore(const std::string& staged, std::string* cause);
    bool placeInBase(const std::string& staged, std::string* cause);
    void discardStaging();
    void extracted();
    // `cause` says why, in words; it is logged and kept in `failure`.
    void extractFailed(const std::string& cause);
    // The tool has not ended within the unpacking time limit (unpackTimeLimitSeconds()): it is
    // ended (terminate signal, grace, kill signal) and the artifact fails.
    void unpackTimedOut();
    void stopUnpackTimer();
    void dropUnpackTimer();  // stops and deletes it

    UpdateJob* job;
    ArtifactEventSink* sink;
    zko::ref_ptr<AFDownloadThread> thread;
    ArtifactExtractProcess* process;
    int32_t processId;
    zko::ref_ptr<zko::Artifact> artifact;
    wxString localFile;
    enum class State {
        Waiting,  // for a slot
        Running,  // downloading or unpacking
        Done,
        Failed,
    };
    State state;
    int64_t totalSize;
    int64_t countedBytes;
    int32_t retries;
    // True while this download occupies one of the job's download slots.
    bool holdsSlot;
    // Where unpacking put the artifact's file.
    std::string unpackedFile;
    // The new directory the tool unpacks into (empty when none).
    std::string stagingDirectory;
    // Runs while the tool does; owned.
    UnpackTimer* unpackTimer = nullptr;
    int unpackLimitSeconds = 0;
    // Why the download or the unpacking failed (State::Failed), in words, for the components that
    // waited for it: "download of <location> failed: <cause>", "unpacking of <location> failed:
    // <cause>".
    zkcauses::Cause failure;

    // Delta download (update/artifact_patch.cpp). True while the current attempt fetches the
    // registry's patch instead of the whole archive.
    bool patching = false;
    // Whether this download may still try the patch: once per download, before its first attempt.
    bool patchTried = false;
    std::string patchUrl;
    // The SHA-256 (hex) of the file a patch made, checked as it was made; empty otherwise.
    std::string patchedSha256;
    // Takes the patch when the registry offers one for the installed file: the installed artifact
    // is at the patch's base revision (and, when it recorded its file's SHA-256, that is the
    // base's). That the file still hashes to the base SHA-256 is checked when the patch is
    // applied, on the bytes it is applied to.
    void choosePatch();
    // After the patch arrived: applies it to the installed file in a staging directory, checks the
    // result against the announced SHA-256 and puts the file in place. False, with `why`, when any
    // step fails (nothing is left of it).
    bool applyPatch(std::string* why);
    // The patch failed (`why`): the whole archive is downloaded in the same attempt, one line
    // logged.
    void fallBackToWholeArchive(const std::string& why);
    void startThread();

private:
    std::string patchBase_;  // the installed file the patch applies to

    // What this download adds to the job's overall sums while it is in them.
    bool inSums_ = false;
    bool leftSums_ = false;
    int64_t summedTotal_ = 0;
    int64_t summedDone_ = 0;
};

// True once the one-time notice about elevated unpacking has been shown in this process.
extern bool elevationNoticeShown;
