#include "service/update_controller.h"

#include "service/run_notes.h"

#include "check/extract_process.h"
#include "check/stale_registries.h"
#include "check/uc_download_thread.h"
#include "check/uc_events.h"
#include "metadata/remote_component_set.h"
#include "update/update_job.h"

// clang-format off
wxBEGIN_EVENT_TABLE(UpdateController, wxEvtHandler)
    wx__DECLARE_EVT1(EVT_UC_SIMPLEVERSION_DOWNLOADED, wxID_ANY, wxThreadEventHandler(UpdateController::onSimpleVersionDownloaded))
    wx__DECLARE_EVT1(EVT_UC_SIMPLEVERSION_FAILED, wxID_ANY, wxThreadEventHandler(UpdateController::onSimpleVersionDownloadFailed))
    wx__DECLARE_EVT1(EVT_UC_REGISTRY_DOWNLOADED, wxID_ANY, wxThreadEventHandler(UpdateController::onRegistryDownloaded))
    wx__DECLARE_EVT1(EVT_UC_REGISTRY_FAILED, wxID_ANY, wxThreadEventHandler(UpdateController::onRegistryDownloadFailed))
wxEND_EVENT_TABLE()
    // clang-format on

    UpdateController::UpdateController(UpdateService* ownerService)
    : owner(ownerService),
      job(nullptr),
      extraction(nullptr),
      extractionPid(0),
      serverIndex(0),
      failures(0),
      checkCompleted(false),
      updatesAvailable(false),
      archiveCounter(1) {
    job = new UpdateJob(this);
}

UpdateController::~UpdateController() {
    zkcauses::dropNotes(&checkReport.notes);
    shutdown();
    unrarPath.clear();
    download.reset();
    checkResult.reset();
}

void UpdateController::shutdown() {
    updatesAvailable = false;
    checkCompleted = false;
    if (download) {
        zko::ref_ptr<UCDownloadThread> thread = std::move(download);
        thread.reset();  // the last reference stops and joins the thread
    }
    abandonExtraction();
    if (staleRemoval) {
        // The child gets the terminate signal; what it left goes with the next check or update run.
        StaleRegistryRemoval* removal = staleRemoval;
        staleRemoval = nullptr;
        removal->orphan();
    }
    if (job) {
        UpdateJob* j = job;
        job = nullptr;
        delete j;
    }
}

void UpdateController::abandonExtraction() {
    if (!extraction)
        return;
    // The child gets the terminate signal and the process object goes at once; the toolkit reaps
    // the child on its own, without calling anything of this module (platform/observed_process.h),
    // so the module may even be unloaded before the child has ended.
    ExtractProcess* process = extraction;
    extraction = nullptr;
    extractionPid = 0;
    process->orphan();
}

std::vector<std::string> UpdateController::updateComponents(const std::vector<std::string>& ids) {
    if (!updatesAvailable || !job)
        return {};
    return job->start(ids);
}

bool UpdateController::isUpdating() const {
    return job && job->isUpdating();
}
