// The run report of an update run (report/run_report.h): what the job knows of each component
// and download, written when the run's component event is posted.

#include <string>

#include "host/update_service_api.h"
#include "metadata/installation_guard.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "update/component_updater.h"
#include "update/update_job.h"
#include "zko/files.h"
#include "zko/log.h"

void UpdateJob::beginReport() {
    report_ = zkreport::RunReport();
    report_.kind = zkreport::RunKind::Update;
    report_.started = zkreport::utcNow();
    versionsBefore_.clear();
    versionsOffered_.clear();
    notUpdated_.clear();
    zkcauses::keepNotes(&report_.notes, &report_.warnings);
}

void UpdateJob::noteStep(zkreport::StepKind kind, const std::string& subject, uint64_t size) {
    report_.steps.push_back(
        {kind, subject, kind == zkreport::StepKind::Download ? "artifact" : "", size});
    if (!reportTimer_) {
        reportTimer_ = std::make_unique<wxTimer>();
        reportTimer_->Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (!reportPending_ || !isUpdating())
                return;
            reportPending_ = false;
            zkservice::writeReport(report_, true);
            reportTimer_->StartOnce(250);
        });
    }
    if (reportTimer_->IsRunning()) {
        reportPending_ = true;
        return;
    }
    zkservice::writeReport(report_, true);
    reportTimer_->StartOnce(250);
}

void UpdateJob::noteDownload(const std::string& url, bool succeeded, const zkcauses::Cause& cause) {
    report_.servers.push_back(
        {url, "artifact", succeeded, succeeded ? zkcauses::Cause() : cause, {}});
}

void UpdateJob::endReport(int32_t code, zkcauses::Cause cause) {
    if (reportTimer_)
        reportTimer_->Stop();
    reportPending_ = false;
    zkcauses::dropNotes(&report_.notes);
    report_.code = code;
    report_.finished = zkreport::utcNow();
    const bool cancelled = code == zko::kUpdateCancelled;
    const bool succeeded = code == zko::kUpdateSucceeded;
    auto versionOf = [](const std::map<std::string, std::string>& versions, const std::string& id) {
        auto found = versions.find(id);
        return found == versions.end() ? std::string() : found->second;
    };
    zkcauses::Cause first;  // the first component that failed by itself
    for (const auto& entry : refused) {
        const std::string before = versionOf(versionsBefore_, entry.first);
        report_.components.push_back({entry.first, before, before, "refused", entry.second, {}});
        if (!first.failed())
            first = entry.second;
    }
    for (const auto& entry : updaters) {
        const ComponentUpdater& updater = *entry.second;
        const std::string before = versionOf(versionsBefore_, entry.first);
        zkreport::ComponentRecord record{entry.first, before, before, "failed", {}, {}};
        if (cancelled) {
            record.outcome = "cancelled";
            record.cause = cause;
        } else if (updater.state == ComponentUpdater::State::Installed && succeeded) {
            record.outcome = "installed";
            record.after = updater.component->version.toString();
        } else if (updater.state == ComponentUpdater::State::Failed && updater.failure.failed()) {
            record.cause = updater.failure;
            if (!first.failed())
                first = updater.failure;
        } else {
            // Installed, or waiting, when the run failed: the run's cause is its cause.
            record.cause = cause;
        }
        report_.components.push_back(std::move(record));
    }
    if (!cause.failed() && !succeeded && code != zkreport::kNotStarted)
        cause = first;
    // A component failed by the run's cause gets the one the run settled on.
    for (zkreport::ComponentRecord& record : report_.components) {
        if (record.outcome == "failed" && !record.cause.failed())
            record.cause = cause;
    }
    // Each says why as its line did.
    for (zkreport::ComponentRecord& record : report_.components) {
        auto said = notUpdated_.find(record.id);
        if (said != notUpdated_.end() && record.cause.failed())
            record.cause.words = said->second;
    }
    report_.cause = succeeded ? zkcauses::Cause() : cause;
    for (const auto& repaired : repairedVersions())
        report_.repaired.push_back({repaired.first, repaired.second.toString()});
    zkservice::writeReport(report_, false);
}
