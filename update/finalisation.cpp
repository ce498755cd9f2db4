// The end of an update run: the installed components are kept, the registry files are copied
// into the installation's registry and the "main" file is rewritten, together as one
// transaction, and the outcome is posted.

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>

#include "host/update_service_api.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif
#include "metadata/installation.h"
#include "metadata/installation_guard.h"
#include "metadata/store_cleanup.h"
#include "metadata/version_compare.h"
#include "platform/file_io.h"
#include "platform/file_transaction.h"
#include "platform/win32.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "ui/update_ui.h"
#include "update/artifact_downloader.h"
#include "update/component_updater.h"
#include "update/partial_download.h"
#include "update/update_job.h"
#include "zko/event.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"

namespace {

// Ends the line of a commit that failed after every file was in place.
const char kInstalledNotDurable[] =
    "; the new versions are installed, but not yet safe from a power cut (the next run makes them "
    "so)";

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// True when `path` lies below `root` (both compared with their separators unified).
bool liesBelow(const std::string& path, const std::string& root) {
    const std::string p = zko::convertFileNameToWindowsStyle(path);
    std::string r = zko::convertFileNameToWindowsStyle(root);
    while (r.size() > 1 && isSeparator(r.back()))
        r.pop_back();
    if (r.empty() || p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 ||
        !isSeparator(p[r.size()]))
        return false;
    // No step back up inside the rest.
    const std::string rest = p.substr(r.size() + 1);
    return zko::isSafeRelativePath(rest);
}

}  // namespace

void UpdateJob::noteNotUpdated(const std::string& id, const std::string& cause) {
    zko::logLine(5, "Component ", id, " not updated: ", cause);
    notUpdated_[id] = cause;
}

void UpdateJob::finalise() {
    if (updaters.empty() && refused.empty())
        return;
    bool allInstalled = refused.empty();
    // A failure of the run's own, after its components: the first decides.
    zkcauses::Cause runCause;
    commitFailure = zkcauses::Cause();
    zko::ref_ptr<zko::Component> mainComponent;
    std::string failedIds;  // the components that failed by themselves, for the others' cause
    for (const auto& entry : refused)
        failedIds += (failedIds.empty() ? "" : ", ") + entry.first;
    for (const auto& entry : updaters) {
        if (entry.second->state == ComponentUpdater::State::Failed &&
            entry.second->failure.failed())
            failedIds += (failedIds.empty() ? "" : ", ") + entry.first;
    }
    for (const auto& entry : updaters) {
        ComponentUpdater* updater = entry.second.get();
        zko::Component& component = *updater->component;
        if (updater->state == ComponentUpdater::State::Installed) {
            zko::logLine(5, "New component installed, but would not be add,  ", component);
            installed[component.id] = entry.second;
            if (component.type == zko::kTypeApplication)
                mainComponent = updater->component;
        } else {
            zko::logLine(5, "Component failed to update ", component.id);
            noteStep(zkreport::StepKind::ComponentFailed, component.id);
            allInstalled = false;
        }
    }
    for (const auto& entry : refused) {
        zko::logLine(5, "Component failed to update ", entry.first);
        noteStep(zkreport::StepKind::ComponentFailed, entry.first);
        noteNotUpdated(entry.first, entry.second.words);
    }
    // Every component of a failed run says why it was not updated.
    if (!allInstalled) {
        for (const auto& entry : updaters) {
            const ComponentUpdater& updater = *entry.second;
            if (updater.state == ComponentUpdater::State::Failed && updater.failure.failed())
                noteNotUpdated(entry.first, updater.failure.words);
            else if (!failedIds.empty())
                noteNotUpdated(entry.first, "the run ended when " + failedIds + " failed");
            else
                noteNotUpdated(entry.first, "the run failed");
        }
    }

    if (allInstalled && mainComponent) {
        // The entry file comes from the server: it must name a file below the root directory.
        const std::string root = zko::Registry::instance(false)->rootDirectory;
        const std::string entry = mainComponent->resolve(mainComponent->entryFile);
        if (!zko::isSafeRelativePath(mainComponent->entryFile) || !liesBelow(entry, root)) {
            zko::logLine(5, "Main component entry file is outside the root directory: ", entry);
            runCause = {zkcauses::InstallCause::MainEntryMissing,
                        "Main component entry file is outside the root directory: " + entry};
            allInstalled = false;
        }
    }

    if (allInstalled) {
        zko::FileService* files = fileService(1);
        if (!files) {
            allInstalled = false;
            runCause = {zkcauses::RunCause::HostIncomplete,
                        "the host has no \"FileService\" service"};
        } else {
            allInstalled = commitRun(*files, mainComponent.get());
            if (!allInstalled)
                runCause = commitFailure;
        }
    }

    endReport(allInstalled ? zko::kUpdateSucceeded : zko::kUpdateFailed, runCause);
    postNewEvent(
        new zko::ComponentEvent(allInstalled ? zko::kUpdateSucceeded : zko::kUpdateFailed));
    updaters.clear();
    refused.clear();
    ui->closeWindow();
}

std::string UpdateJob::mainFileContent(const zko::Component& component) const {
    const std::string entry = component.resolve(component.entryFile);
    const std::string root = zko::Registry::instance(false)->rootDirectory;
    std::string relative;
    const size_t at = entry.find(root);
    if (at != std::string::npos && at + root.size() + 1 <= entry.size())
        relative = entry.substr(at + root.size() + 1);
    for (char& c : relative) {
        if (c == '/')
            c = '\\';
    }
    uint32_t packed = 0;
    for (int i = 0; i < 4; ++i)
        packed = packed * 256u + static_cast<uint32_t>(component.version.number[i]);
    return relative + "\n" + std::to_string(packed) + "\n";
}

bool UpdateJob::writeMainFile(const zko::Component& component) {
    zkplatform::FileTransaction transaction(registryJournalPath());
    return writeMainFile(component, &transaction) && transaction.commit();
}

bool UpdateJob::writeMainFile(const zko::Component& component,
                              zkplatform::FileTransaction* transaction) {
    const std::string root = zko::Registry::instance(false)->rootDirectory;
    const std::string path = zko::composeFullFileName(root, "main");
    const bool written = transaction->stageContent(path, mainFileContent(component));
    zko::logLine(5, "Finish writing main.");
    if (!written) {
        zkservice::logReason("Cannot write main file ", path, ": ", transaction->error());
        commitFailure = {zkcauses::InstallCause::MainFileNotWritten,
                         "Cannot write main file " + path + ": " + transaction->error()};
    }
    return written;
}

// The registry files of the run's installed components and the "main" file are staged, then put
// in place together (platform/file_transaction.h); the store directories the run made stop
// being leftovers at the same moment (metadata/installation.h).
bool UpdateJob::commitRun(zko::FileService& files, zko::Component* mainComponent) {
    const std::string registryDirectory = files.componentRegistryDirectory();
    const std::string parameters =
        " /Y \"" + files.workingDirectory() + "\\*.component\" \"" + registryDirectory + "\"";
    zkplatform::FileTransaction transaction(registryJournalPath());
    // Only this run's registry files: a file that an earlier, failed run left in the working
    // directory would name a version whose "main" file nobody writes.
    bool staged = true;
    for (const auto& entry : updaters) {
        const std::string& file = entry.second->registryFile;
        if (entry.second->state != ComponentUpdater::State::Installed || file.empty())
            continue;
        const size_t slash = file.find_last_of("/\\");
        const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        if (!transaction.stageCopy(file, zko::composeFullFileName(registryDirectory, name))) {
            staged = false;
            break;
        }
    }
    const long value = staged ? static_cast<long>(zkplatform::kShellStarted)
                              : static_cast<long>(zkplatform::kShellPathNotFound);
    const std::string copied =
        "batch copy registry files, res = " + std::to_string(value) + ", param = " + parameters;
    zko::logLine(5, copied);
    if (!staged) {
        // A result of 32 or less is the shell's failure: its line tells it, then the cause.
        zkcauses::noteLine(copied);
        const std::string why =
            "Cannot copy the registry files into " + registryDirectory + ": " + transaction.error();
        zkservice::logReason(why);
        commitFailure = {zkcauses::InstallCause::RegistryNotCommitted, copied + "; " + why};
        return false;
    }
    if (mainComponent) {
        zko::logLine(5, "write main com file ");
        if (!writeMainFile(*mainComponent, &transaction))
            return false;
    }
    // What the run put into the store becomes part of the installation with the commit.
    std::set<std::string> markers;
    auto addMarker = [&markers](const std::string& file, const std::string& location) {
        const std::string path = zko::convertFileNameToWindowsStyle(file);
        const std::string tail = "/" + zko::convertFileNameToWindowsStyle(location);
        if (location.empty() || path.size() <= tail.size() ||
            path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
            return;
        const std::string marker =
            path.substr(0, path.size() - tail.size()) + "/" + kIncompleteMarker;
        struct stat st;
        if (::lstat(marker.c_str(), &st) == 0)
            markers.insert(marker);
    };
    for (const auto& entry : downloads) {
        if (entry.second->state == ArtifactDownloader::State::Done &&
            !entry.second->unpackedFile.empty()) {
            addMarker(entry.second->unpackedFile, entry.second->artifact->location);
            // Unpacked without a sync of its own: on the disk before the journal.
            transaction.syncBeforeCommit(entry.second->unpackedFile);
        }
    }
    for (const auto& entry : updaters) {
        if (entry.second->state != ComponentUpdater::State::Installed)
            continue;
        for (const zko::ref_ptr<zko::Artifact>& artifact : entry.second->component->artifacts) {
            if (artifact)
                addMarker(artifact->resolve(), artifact->location);
        }
    }
    for (const std::string& marker : markers)
        transaction.removeOnCommit(marker);
    // The clean-up of the store that follows is due from the commit on: a kill before its end
    // leaves its mark, and the next process's repair does it.
    if (!transaction.stageContent(
            zko::composeFullFileName(files.workingDirectory(), kStoreCleanupMark),
            kStoreCleanupMarkContent)) {
        zko::logLine(5, "Cannot complete the registry update: ", transaction.error());
        commitFailure = {zkcauses::InstallCause::RegistryNotCommitted,
                         "Cannot complete the registry update: " + transaction.error()};
        return false;
    }
    if (!transaction.commit()) {
        // After the renames the host's next start sees the new versions: say so. The journal
        // stays; the next run (of this process or another) finishes the update.
        zkservice::logReason("Cannot complete the registry update: ", transaction.error(),
                             transaction.inPlace() ? kInstalledNotDurable : "");
        commitFailure = {zkcauses::InstallCause::RegistryNotCommitted,
                         "Cannot complete the registry update: " + transaction.error() +
                             (transaction.inPlace() ? kInstalledNotDurable : "")};
        return false;
    }
    // The downloads the run kept whole in case it was killed before this point.
    PartialDownload::forgetCompleted(files.workingDirectory());
    cleanStoreAfterCommit(files);
    return true;
}

// Of each component the current and the previous version stay in the store
// (metadata/store_cleanup.h). Besides what the registry names, the files a later run of this
// process may still take stay: finished downloads, and the artifacts the host read before this
// run (its registry in memory is not read again).
void UpdateJob::cleanStoreAfterCommit(zko::FileService& files) {
    // An application's unpacked files were copied into its own directory: what the run
    // unpacked for it is not kept (the download is forgotten below).
    std::set<std::string> copied;
    for (const auto& entry : updaters) {
        const zko::Component& component = *entry.second->component;
        if (entry.second->state != ComponentUpdater::State::Installed ||
            component.type != zko::kTypeApplication)
            continue;
        for (const zko::ref_ptr<zko::Artifact>& artifact : component.artifacts) {
            if (artifact)
                copied.insert(artifact->location);
        }
    }
    std::vector<std::string> keep;
    for (const auto& entry : downloads) {
        if (entry.second->state == ArtifactDownloader::State::Done &&
            !entry.second->unpackedFile.empty() && !copied.count(entry.first))
            keep.push_back(entry.second->unpackedFile);
    }
    if (zko::ComponentRegistry* registry = componentRegistry()) {
        std::set<std::string> ids;
        for (const zko::ref_ptr<zko::Component>& component : registry->listComponents("", 2)) {
            if (component)
                ids.insert(component->id);
        }
        // The version the host counts as installed, of each id.
        for (const std::string& id : ids) {
            const zko::Component* component = registry->getComponent(id);
            for (const zko::ref_ptr<zko::Artifact>& artifact :
                 component ? component->artifacts : zko::ArtifactList()) {
                if (artifact)
                    keep.push_back(artifact->resolve());
            }
        }
    }
    for (const auto& entry : installed) {
        for (const zko::ref_ptr<zko::Artifact>& artifact : entry.second->component->artifacts) {
            if (artifact)
                keep.push_back(artifact->resolve());
        }
    }
    const StoreCleanupResult cleanup = cleanStore(storeCleanupPaths(files), keep);
    // A finished download whose file the clean-up removed is forgotten: a later run that needs
    // its artifact downloads it again.
    for (auto it = downloads.begin(); it != downloads.end();) {
        struct stat st;
        ArtifactDownloader& downloader = *it->second;
        if (downloader.state == ArtifactDownloader::State::Done &&
            !downloader.unpackedFile.empty() &&
            ::lstat(downloader.unpackedFile.c_str(), &st) != 0) {
            downloader.leaveProgress();
            it = downloads.erase(it);
        } else {
            ++it;
        }
    }
    if (cleanup.ran)
        zko::logLine(5, "Store cleaned up: ", cleanup.storeDirectories, " directories, ",
                     cleanup.files, " files and ", cleanup.registryFiles,
                     " registry files removed, ", cleanup.freedBytes, " bytes freed");
    report_.store.cleaned = cleanup.ran;
    report_.store.freedBytes = cleanup.freedBytes;
    report_.store.removedDirectories = cleanup.storeDirectories;
    report_.store.removedRegistryFiles = cleanup.registryFiles;
    report_.store.removedFiles = cleanup.files;
    if (!cleanup.error.empty())
        report_.store.cause = {zkcauses::FileCause::RemoveFailed,
                               "Cannot clean up the store: " + cleanup.error};
}
