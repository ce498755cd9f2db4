#include "update/update_job.h"

#include <algorithm>
#include <set>

#include "check/reset_execute_window.h"
#include "host/update_service_api.h"
#include "metadata/entry_checks.h"
#include "metadata/installation_guard.h"
#include "metadata/remote_component_set.h"
#include "platform/win32.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "ui/update_ui.h"
#include "update/artifact_downloader.h"
#include "update/component_updater.h"
#include "zko/event.h"
#include "zko/log.h"

namespace {

// Version order: the four numbers as signed integers, the first number first.
int compareVersions(const zko::Version& a, const zko::Version& b) {
    for (int i = 0; i < 4; ++i) {
        if (a.number[i] != b.number[i])
            return a.number[i] < b.number[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace

UpdateJob::UpdateJob(UpdateController* owner) : controller(owner), ui(nullptr), activeDownloads(0) {
    ui = makeUpdateWindow(this).release();
}

UpdateJob::~UpdateJob() {
    // A run still under way when the service goes ends here: recorded as cancelled, though no
    // event is posted any more.
    if (isUpdating())
        endReport(zko::kUpdateCancelled,
                  {zkcauses::RunCause::Cancelled, "the service was unloaded during the run"});
    zkcauses::dropNotes(&report_.notes);
    ending_ = true;
    // Children still unpacking report to nobody from now on.
    zkplatform::EnumWindows(resetExecuteWindow, 0);
    ui->deleteWindow();
    delete ui;
    ui = nullptr;
    installed.clear();
    // Releasing a downloader stops its thread and lets go of its unpacking child.
    while (!downloads.empty()) {
        zko::ref_ptr<ArtifactDownloader> downloader = std::move(downloads.begin()->second);
        downloads.erase(downloads.begin());
        if (downloader)
            downloader->leaveProgress();
    }
    updaters.clear();
}

std::vector<std::string> UpdateJob::start(const std::vector<std::string>& ids) {
    if (!updaters.empty())
        return {};
    beginReport();
    // One run at a time per installation; what an earlier process left is repaired first.
    std::string refusal;
    if (!prepareInstallation(&refusal)) {
        endReport(zko::kUpdateFailed, {zkcauses::RunCause::InstallationBusy, refusal});
        postNewEvent(new zko::ComponentEvent(zko::kUpdateFailed));
        return {};
    }
    if (controller)
        controller->removeStaleRegistries();
    RemoteComponentSet* remote = controller ? controller->checkResult.get() : nullptr;
    if (!remote) {
        endReport(zkreport::kNotStarted,
                  {zkcauses::RunCause::NoCheckResult, "no check has completed"});
        return {};
    }
    zko::ComponentRegistry* registry = componentRegistry();

    zko::Component* remoteGuard = remote->findComponent("version.control");
    zko::Component* localGuard = registry ? registry->getComponent("version.control") : nullptr;
    if (remoteGuard && localGuard &&
        remoteGuard->version.number[0] != localGuard->version.number[0]) {
        zko::logLine(5, "Local version is too low, need to download a new one! ");
        endReport(zko::kUpdateRefusedVersionTooLow,
                  {zkcauses::RunCause::SelfUpdateGuard,
                   "Local version is too low, need to download a new one! "});
        postNewEvent(new zko::ComponentEvent(zko::kUpdateRefusedVersionTooLow));
        return {};
    }

    std::vector<std::string> selected;
    zko::ComponentList remotes;
    const std::map<std::string, zko::Version> heldBack = heldBackVersions();
    for (const std::string& id : ids) {
        zko::Component* candidate = remote->findComponent(id);
        if (!candidate)
            continue;
        zko::Component* local = registry ? registry->getComponent(id) : nullptr;
        if (local && compareVersions(candidate->version, local->version) <= 0)
            continue;
        // Rolled back from this version or a newer one: not installed again.
        auto held = heldBack.find(id);
        if (local && held != heldBack.end() &&
            compareVersions(candidate->version, held->second) <= 0) {
            zko::logLine(5, "Component ", id, " ", candidate->version,
                         " is held back: it was rolled back");
            continue;
        }
        // Put in place by the repair after the host had read its registry.
        auto repaired = repairedVersions().find(id);
        if (repaired != repairedVersions().end() &&
            compareVersions(candidate->version, repaired->second) <= 0)
            continue;
        versionsBefore_[id] = repaired != repairedVersions().end() ? repaired->second.toString()
                              : local                              ? local->version.toString()
                                                                   : std::string();
        versionsOffered_[id] = candidate->version.toString();
        selected.push_back(id);
        remotes.emplace_back(candidate);
    }
    if (selected.empty()) {
        endReport(zkreport::kNotStarted, zkcauses::Cause());
        return {};
    }
    refuseUninstallable(remotes);
    createUpdaters(remotes);
    return selected;
}

void UpdateJob::refuseUninstallable(zko::ComponentList& remotes) {
    RemoteComponentSet* remote = controller ? controller->checkResult.get() : nullptr;
    // Ids that differ only in case or blanks would write one registry file. An installed id
    // keeps its name; among new ones the first in byte order does.
    std::map<std::string, std::string> owners;  // registry key -> id
    zko::ComponentRegistry* registry = componentRegistry();
    std::set<std::string> wanted;
    for (const zko::ref_ptr<zko::Component>& component : remotes)
        wanted.insert(registryKey(component->id));
    if (registry) {
        for (const zko::ref_ptr<zko::Component>& local : registry->listComponents("", 2)) {
            if (!local)
                continue;
            const std::string key = registryKey(local->id);
            if (wanted.count(key))
                owners.emplace(key, local->id);
        }
    }
    std::set<std::string> ids;
    for (const zko::ref_ptr<zko::Component>& component : remotes)
        ids.insert(component->id);
    for (const std::string& id : ids) {
        const std::string key = registryKey(id);
        auto owner = owners.emplace(key, id).first;
        if (owner->second != id) {
            refused[id] = {zkcauses::InstallCause::ComponentRefused,
                           "its id differs from \"" + owner->second +
                               "\" only in case or blanks: both would write one registry file"};
            zko::logLine(5, "Component \"", id, "\" refused: its id differs from \"", owner->second,
                         "\" only in case or blanks");
            continue;
        }
        // Refused when the version list was read: an artifact it needs was dropped.
        const std::string* incomplete = remote ? remote->incompleteCause(id) : nullptr;
        if (incomplete) {
            refused[id] = {zkcauses::ServerCause::ArtifactUnusable, *incomplete};
            zko::logLine(5, "Component \"", id, "\" refused: ", *incomplete);
        }
    }
    remotes.erase(std::remove_if(remotes.begin(), remotes.end(),
                                 [this](const zko::ref_ptr<zko::Component>& component) {
                                     return refused.count(component->id) != 0;
                                 }),
                  remotes.end());
}

bool UpdateJob::isUpdating() const {
    return !updaters.empty();
}

void UpdateJob::createUpdaters(const zko::ComponentList& remotes) {
    creatingUpdaters_ = true;
    for (const zko::ref_ptr<zko::Component>& remote : remotes) {
        const std::string& id = remote->id;
        auto kept = installed.find(id);
        if (kept != installed.end()) {
            if (compareVersions(kept->second->component->version, remote->version) >= 0) {
                updaters[id] = kept->second;
                installed.erase(kept);
                continue;
            }
            // Installed by an earlier run at a lower version: updated again like any other.
            installed.erase(kept);
        }
        auto running = updaters.find(id);
        if (running != updaters.end() &&
            compareVersions(running->second->component->version, remote->version) >= 0)
            continue;
        zko::ref_ptr<zko::Component> copy = remote->newInstance();
        if (!copy) {
            refused[id] = {zkcauses::InstallCause::ComponentRefused,
                           "the host cannot copy the remote component (newInstance gave none)"};
            zko::logLine(5, "Component \"", id, "\" refused: ", refused[id].words);
            continue;
        }
        copy->copyFrom(*remote, false);
        zko::ref_ptr<ComponentUpdater> updater(new ComponentUpdater(this, copy.get()));
        updaters[id] = updater;
    }
    creatingUpdaters_ = false;
    // A component refused before its updater was made fails the run at once, as a failed
    // installation does; without any updater no window is shown.
    if (!refused.empty()) {
        finalise();
        return;
    }
    ui->showWindow();
    finishIfDone();
}

void UpdateJob::finishIfDone() {
    for (const auto& entry : updaters) {
        if (entry.second->state == ComponentUpdater::State::InProgress)
            return;
    }
    finalise();
}

void UpdateJob::componentInstalled(const std::string& id) {
    auto it = updaters.find(id);
    if (it == updaters.end())
        return;
    ui->reportComponentUpdated(it->second->component->name);
    finishIfDone();
}

// Unlike an installation, a failure ends the run without waiting for the other updaters. An id
// that is no longer in the map is ignored.
void UpdateJob::componentFailed(const std::string& id) {
    auto it = updaters.find(id);
    if (it == updaters.end())
        return;
    ui->reportComponentFailed(it->second->component->name);
    finalise();
}

void UpdateJob::artifactExtracted(ArtifactDownloader* downloader) {
    const std::string location = downloader->artifact->location;
    ui->reportArtifactExtracted(location);
    // Hold the run's updaters while the walk installs them: a report may end the run.
    const std::map<std::string, zko::ref_ptr<ComponentUpdater>> walk = updaters;
    for (const auto& entry : walk) {
        ComponentUpdater* updater = entry.second.get();
        auto pending = updater->pendingArtifacts.find(location);
        if (pending != updater->pendingArtifacts.end()) {
            updater->pendingArtifacts.erase(pending);
            if (updater->pendingArtifacts.empty() &&
                updater->state == ComponentUpdater::State::InProgress)
                updater->installAndReport();
        }
        if (updaters.empty())
            break;
    }
}

void UpdateJob::failWaitingUpdaters(ArtifactDownloader* downloader) {
    const std::string& location = downloader->artifact->location;
    auto entry = downloads.find(location);
    if (entry == downloads.end() || entry->second.get() != downloader)
        return;
    for (const auto& run : updaters) {
        ComponentUpdater* updater = run.second.get();
        if (updater->pendingArtifacts.count(location)) {
            ui->reportComponentFailed(updater->component->name);
            updater->state = ComponentUpdater::State::Failed;
            updater->failure = downloader->failure;
        }
    }
    finalise();
}

void UpdateJob::artifactDownloadFailed(ArtifactDownloader* downloader) {
    // This reference keeps the downloader alive throughout the call, since its artifact and
    // failure are still read after the UI has been told.
    zko::ref_ptr<ArtifactDownloader> hold(downloader);
    ui->reportArtifactDownloadFailed(downloader->artifact->location);
    failWaitingUpdaters(downloader);
}

void UpdateJob::artifactExtractFailed(ArtifactDownloader* downloader) {
    zko::ref_ptr<ArtifactDownloader> hold(downloader);
    ui->reportArtifactExtractFailed(downloader->artifact->location);
    failWaitingUpdaters(downloader);
}

void UpdateJob::cancel() {
    if (updaters.empty())
        return;
    endReport(zko::kUpdateCancelled, {zkcauses::RunCause::Cancelled, "the run was cancelled"});
    postNewEvent(new zko::ComponentEvent(zko::kUpdateCancelled));
    updaters.clear();
    refused.clear();
    ui->closeWindow();
}

int32_t UpdateJob::progressPercent() const {
    if (progressTotal <= 0)
        return 0;
    // Multiplying before dividing keeps the fraction: 1 of 3 gives 100 / 3 = 33, rounded down,
    // where dividing first would give 0.
    return static_cast<int32_t>(progressDone * 100 / progressTotal);
}

// Both values are increments, not new totals. From zero, (200, 50) followed by (0, 50) makes 100
// of 200, which is 50 percent.
void UpdateJob::addProgress(int64_t total, int64_t done) {
    progressTotal += total;
    progressDone += done;
}

zko::Artifact* UpdateJob::findDownloadedArtifact(const std::string& location) const {
    auto it = downloads.find(location);
    if (it == downloads.end() || it->second->state != ArtifactDownloader::State::Done)
        return nullptr;
    return it->second->artifact.get();
}
