// The artifact download table of the update job, the downloader's download steps and the event
// sink of its threads.

#include "metadata/remote_component_set.h"
#include "metadata/signed_center.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "ui/update_ui.h"
#include "update/af_download_thread.h"
#include "update/af_events.h"
#include "update/artifact_downloader.h"
#include "update/artifact_event_sink.h"
#include "update/artifact_extract_process.h"
#include "update/update_job.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

constexpr int32_t kDownloadSlots = 3;
constexpr int32_t kMaxRestarts = 6;
constexpr int64_t kBlockSize = 8092;

}  // namespace

// ---- the job's table ----

bool UpdateJob::requestArtifact(zko::Artifact* artifact) {
    const std::string location = artifact->location;
    auto held = downloads.find(location);
    // A download that failed for good is replaced by a fresh one: waiting for it would never end.
    if (held != downloads.end() && held->second->artifact->revision >= artifact->revision &&
        held->second->state != ArtifactDownloader::State::Failed) {
        // Left waiting by a run that ended before its turn came: this run starts it.
        if (held->second->state == ArtifactDownloader::State::Waiting)
            startNextDownload();
        return held->second->state != ArtifactDownloader::State::Done;
    }

    const wxString localFile = controller->nextArchiveName();
    zko::ref_ptr<ArtifactDownloader> downloader(new ArtifactDownloader(this, artifact, localFile));
    if (held != downloads.end()) {
        zko::ref_ptr<ArtifactDownloader> replaced = std::move(held->second);
        held->second = downloader;
        releaseSlot(replaced.get());  // a replaced download gives its slot back
        replaced->leaveProgress();
        replaced.reset();  // stops its thread and lets go of its unpacking
    } else {
        downloads[location] = downloader;
    }
    if (activeDownloads < kDownloadSlots && downloader->startDownload()) {
        downloader->holdsSlot = true;
        ++activeDownloads;
    }
    return true;
}

void UpdateJob::startNextDownload() {
    if (startAll_ || !mayStartDownloads())
        return;
    auto it = downloads.lower_bound(startCursor_);
    for (; it != downloads.end(); ++it) {
        if (activeDownloads >= kDownloadSlots)
            return;
        startCursor_ = it->first;  // everything before it has started
        if (it->second->startDownload()) {
            it->second->holdsSlot = true;
            ++activeDownloads;
            return;
        }
    }
    startAll_ = true;
}

void UpdateJob::noteWaitingDownload(const std::string& location) {
    if (startAll_ || location < startCursor_)
        startCursor_ = location;
    startAll_ = false;
}

void UpdateJob::releaseSlot(ArtifactDownloader* downloader) {
    if (!downloader->holdsSlot)
        return;
    downloader->holdsSlot = false;
    --activeDownloads;
}

void UpdateJob::artifactDownloaded(ArtifactDownloader* downloader) {
    releaseSlot(downloader);
    startNextDownload();
    ui->reportArtifactDownloaded(downloader->artifact->location);
}

// ---- the downloader ----

bool elevationNoticeShown = false;

ArtifactDownloader::ArtifactDownloader(UpdateJob* ownerJob, zko::Artifact* fetched,
                                       const wxString& file)
    : job(ownerJob),
      sink(nullptr),
      process(nullptr),
      processId(0),
      artifact(fetched),
      localFile(file),
      state(ArtifactDownloader::State::Waiting),
      totalSize(0),
      countedBytes(0),
      retries(0),
      holdsSlot(false) {
    sink = new ArtifactEventSink(this);
    if (job) {
        if (artifact)
            job->noteWaitingDownload(artifact->location);
        setProgress(0, 0);
    }
}

void ArtifactDownloader::setProgress(int64_t total, int64_t counted) {
    totalSize = total;
    countedBytes = counted;
    if (!job || leftSums_)
        return;
    const int64_t newTotal = total == 0 ? 100000 : total;
    const int64_t newDone = total == 0 ? 0 : counted;
    job->addProgress(newTotal - summedTotal_, newDone - summedDone_);
    summedTotal_ = newTotal;
    summedDone_ = newDone;
    inSums_ = true;
}

void ArtifactDownloader::leaveProgress() {
    if (inSums_ && job)
        job->addProgress(-summedTotal_, -summedDone_);
    inSums_ = false;
    leftSums_ = true;
}

ArtifactDownloader::~ArtifactDownloader() {
    leaveProgress();
    if (thread) {
        zko::ref_ptr<AFDownloadThread> stopping = std::move(thread);
        stopping.reset();  // the last reference stops and joins the thread
    }
    dropUnpackTimer();
    if (process) {
        // The child gets the terminate signal; the process object deletes itself once the child
        // has been reaped, and reports to nobody (orphaning clears process and processId).
        process->orphan();
        process = nullptr;
        processId = 0;
    }
    delete sink;  // drops every event still queued for it
    sink = nullptr;
    localFile.clear();
    artifact.reset();
}

void ArtifactDownloader::startThread() {
    // The size and SHA-256 the registry announces for this artifact, if any.
    const RemoteComponentSet* remote =
        job->controller ? job->controller->checkResult.get() : nullptr;
    const zktrust::SizedDigest* expected = nullptr;
    if (remote)
        expected = announcedDigest(*remote, artifact->location);
    if (!expected && remote && remote->verified) {
        // A signed center vouches only for what its registry hashes.
        const char* const cause = "the signed registry gives it no size and SHA-256";
        zkservice::logReason("Download of ", artifact->url, " failed: ", cause);
        wxThreadEvent failed(EVT_AF_FAILED, -1);
        failed.SetString(cause);
        sink->AddPendingEvent(failed);
        return;
    }
    if (!patchTried)
        choosePatch();
    const PatchOffer* offer = nullptr;
    if (patching && remote) {
        auto found = remote->artifactPatches.find(artifact->location);
        offer = found == remote->artifactPatches.end() ? nullptr : &found->second;
        if (!offer)
            patching = false;
    }
    thread = zko::ref_ptr<AFDownloadThread>(
        new AFDownloadThread(sink, localFile, patching ? zko::toUnicode(patchUrl) : artifact->url,
                             patching ? &offer->patch : expected));
    if (!thread->started()) {
        // No event will come from a thread that never ran: the attempt fails like any other.
        wxThreadEvent failed(EVT_AF_FAILED, -1);
        failed.SetString("the download thread cannot be started");
        sink->AddPendingEvent(failed);
    }
}

bool ArtifactDownloader::startDownload() {
    if (state != ArtifactDownloader::State::Waiting)
        return false;
    state = ArtifactDownloader::State::Running;
    startThread();
    return true;
}

bool ArtifactDownloader::retryDownload() {
    // After the run that wanted it, a failed attempt is the last: the next run that needs the
    // artifact starts a new download (requestArtifact replaces one that failed for good).
    if (state != ArtifactDownloader::State::Running || retries > kMaxRestarts - 1 || !job ||
        !job->mayStartDownloads())
        return false;
    startThread();
    ++retries;
    return true;
}

// ---- the sink ----

// clang-format off
wxBEGIN_EVENT_TABLE(ArtifactEventSink, wxEvtHandler)
    wx__DECLARE_EVT1(EVT_AF_DOWNLOADED, wxID_ANY, wxThreadEventHandler(ArtifactEventSink::onDownloaded))
    wx__DECLARE_EVT1(EVT_AF_FAILED, wxID_ANY, wxThreadEventHandler(ArtifactEventSink::onDownloadFailed))
    wx__DECLARE_EVT1(EVT_AF_SIZE, wxID_ANY, wxThreadEventHandler(ArtifactEventSink::onSizeKnown))
    wx__DECLARE_EVT1(EVT_AF_PROGRESS, wxID_ANY, wxThreadEventHandler(ArtifactEventSink::onProgress))
wxEND_EVENT_TABLE()
    // clang-format on

    ArtifactEventSink::ArtifactEventSink(ArtifactDownloader* ownerDownloader)
    : owner(ownerDownloader) {}

ArtifactEventSink::~ArtifactEventSink() = default;

void ArtifactEventSink::onDownloaded(wxThreadEvent& /*event*/) {
    zko::ref_ptr<ArtifactDownloader> hold(owner);
    owner->thread.reset();
    if (owner->patching) {
        std::string why;
        if (!owner->applyPatch(&why)) {
            owner->fallBackToWholeArchive(why);
            return;
        }
        owner->job->noteDownload(owner->patchUrl, true, zkcauses::Cause());
        owner->job->artifactDownloaded(owner);
        owner->extracted();
        return;
    }
    owner->job->noteDownload(zko::toAnsi(owner->artifact->url), true, zkcauses::Cause());
    owner->job->artifactDownloaded(owner);
    owner->unpack();
}

void ArtifactEventSink::onDownloadFailed(wxThreadEvent& event) {
    zko::ref_ptr<ArtifactDownloader> hold(owner);
    // The thread's cause; a failure queued without a thread is a refusal of the registry's.
    zkcauses::Cause cause = owner->thread ? owner->thread->failure() : zkcauses::Cause();
    if (owner->thread) {
        for (const std::string& line : owner->thread->told())
            zkcauses::noteLine(line);
    }
    owner->thread.reset();
    if (owner->patching) {
        const std::string words = event.GetString().ToStdString(wxConvUTF8);
        owner->fallBackToWholeArchive(cause.failed() ? cause.words : words);
        return;
    }
    if (owner->retries <= kMaxRestarts - 1 && owner->retryDownload()) {
        zkservice::logReason("Warning!!! retry download artifact ", owner->artifact->location,
                             "retry times:", owner->retries);
        return;
    }
    zkservice::logReason("Warning!!! download artifact failed, ", owner->artifact->location,
                         "retry times:", owner->retries);
    const std::string words = event.GetString().ToStdString(wxConvUTF8);
    if (!cause.failed())
        cause = zkcauses::Cause(zkcauses::TrustCause::ArtifactDigestMismatch, words);
    cause.words = "download of " + owner->artifact->location + " failed" +
                  (words.empty() ? std::string() : ": " + words);
    owner->failure = cause;
    owner->job->noteDownload(zko::toAnsi(owner->artifact->url), false, cause);
    owner->job->noteStep(zkreport::StepKind::DownloadFailed, owner->artifact->location);
    owner->state = ArtifactDownloader::State::Failed;
    owner->job->releaseSlot(owner);
    owner->job->startNextDownload();
    owner->job->artifactDownloadFailed(owner);
}

void ArtifactEventSink::onSizeKnown(wxThreadEvent& event) {
    const auto size = static_cast<int64_t>(event.GetPayload<wxLongLong_t>());
    owner->job->noteStep(zkreport::StepKind::Download, zko::toAnsi(owner->artifact->url),
                         static_cast<uint64_t>(size));
    owner->setProgress(size, owner->countedBytes);
    owner->job->ui->refreshProgress();
}

void ArtifactEventSink::onProgress(wxThreadEvent& /*event*/) {
    // The blocks this event stands for; an event that did not come from the current thread
    // stands for one.
    int64_t blocks = owner->thread ? owner->thread->takeProgressBlocks() : 0;
    if (blocks <= 0)
        blocks = 1;
    int64_t counted = owner->countedBytes + blocks * kBlockSize;
    if (counted >= owner->totalSize)
        counted = owner->totalSize;
    owner->setProgress(owner->totalSize, counted);
}
