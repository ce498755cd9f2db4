#include "update/update_job.h"

#include "check/reset_execute_window.h"
#include "metadata/installation_guard.h"
#include "metadata/remote_component_set.h"
#include "platform/win32.h"
#include "service/host_access.h"
#include "service/update_controller.h"
#include "ui/update_ui.h"
#include "update/artifact_downloader.h"
#include "update/component_updater.h"
#include "zko/event.h"
#include "zko/log.h"

namespace {

// Component event codes of the job.
constexpr int32_t kRefusedBySelfUpdateGuard = 1;
constexpr int32_t kCancelled = 2;
constexpr int32_t kRunNotStarted = 4;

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
    ui = new UpdateUI(this);
}

UpdateJob::~UpdateJob() {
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
    }
    updaters.clear();
}

std::vector<std::string> UpdateJob::start(const std::vector<std::string>& ids) {
    if (!updaters.empty())
        return {};
    // One run at a time per installation; what an earlier process left is repaired first.
    std::string refusal;
    if (!prepareInstallation(&refusal)) {
        postNewEvent(new zko::ComponentEvent(kRunNotStarted));
        return {};
    }
    RemoteComponentSet* remote = controller ? controller->checkResult.get() : nullptr;
    if (!remote)
        return {};
    zko::ComponentRegistry* registry = componentRegistry();

    zko::Component* remoteGuard = remote->findComponent("version.control");
    zko::Component* localGuard = registry ? registry->getComponent("version.control") : nullptr;
    if (remoteGuard && localGuard &&
        remoteGuard->version.number[0] != localGuard->version.number[0]) {
        zko::logLine(5, "Local version is too low, need to download a new one! ");
        postNewEvent(new zko::ComponentEvent(kRefusedBySelfUpdateGuard));
        return {};
    }

    std::vector<std::string> selected;
    zko::ComponentList remotes;
    for (const std::string& id : ids) {
        zko::Component* candidate = remote->findComponent(id);
        if (!candidate)
            continue;
        zko::Component* local = registry ? registry->getComponent(id) : nullptr;
        if (local && compareVersions(candidate->version, local->version) <= 0)
            continue;
        // Put in place by the repair after the host had read its registry.
        auto repaired = repairedVersions().find(id);
        if (repaired != repairedVersions().end() &&
            compareVersions(candidate->version, repaired->second) <= 0)
            continue;
        selected.push_back(id);
        remotes.emplace_back(candidate);
    }
    if (selected.empty())
        return {};
    createUpdaters(remotes);
    return selected;
}

bool UpdateJob::isUpdating() const {
    return !updaters.empty();
}

void UpdateJob::createUpdaters(const zko::ComponentList& remotes) {
    for (const zko::ref_ptr<zko::Component>& remote : remotes) {
        const std::string& id = remote->id;
        auto kept = installed.find(id);
        if (kept != installed.end()) {
            if (compareVersions(kept->second->component->version, remote->version) >= 0) {
                updaters[id] = kept->second;
                installed.erase(kept);
            }
            continue;
        }
        auto running = updaters.find(id);
        if (running != updaters.end() &&
            compareVersions(running->second->component->version, remote->version) >= 0)
            continue;
        zko::ref_ptr<zko::Component> copy = remote->newInstance();
        if (!copy)
            continue;
        copy->copyFrom(*remote, false);
        zko::ref_ptr<ComponentUpdater> updater(new ComponentUpdater(this, copy.get()));
        updaters[id] = updater;
    }
    ui->showWindow();
    finishIfDone();
}

void UpdateJob::finishIfDone() {
    for (const auto& entry : updaters) {
        if (entry.second->state == 1)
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
            if (updater->pendingArtifacts.empty() && updater->state == 1)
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
            updater->state = 3;
        }
    }
    finalise();
}

void UpdateJob::artifactDownloadFailed(ArtifactDownloader* downloader) {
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
    postNewEvent(new zko::ComponentEvent(kCancelled));
    updaters.clear();
    ui->closeWindow();
}

int32_t UpdateJob::progressPercent() const {
    int64_t total = 0;
    int64_t done = 0;
    for (const auto& entry : downloads) {
        const ArtifactDownloader& downloader = *entry.second;
        if (downloader.totalSize == 0) {
            total += 100000;
        } else {
            total += downloader.totalSize;
            done += downloader.countedBytes;
        }
    }
    if (total == 0)
        return 0;
    return static_cast<int32_t>(done * 100 / total);
}

zko::Artifact* UpdateJob::findDownloadedArtifact(const std::string& location) const {
    auto it = downloads.find(location);
    if (it == downloads.end() || it->second->state != 2)
        return nullptr;
    return it->second->artifact.get();
}
