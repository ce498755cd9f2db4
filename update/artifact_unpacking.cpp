// Unpacking of a downloaded artifact archive into the base directory or a numbered directory of
// the store, and the child process that reports the end of the extraction tool.

#include <string>

#include "host/host_interfaces.h"
#include "service/host_access.h"
#include "service/update_controller.h"
#include "ui/update_ui.h"
#include "update/artifact_downloader.h"
#include "update/artifact_extract_process.h"
#include "update/update_job.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"
#include "zko/strings.h"

namespace {

bool elevationPossible() {
    const zko::Registry* registry = zko::Registry::instance(false);
    return registry->platformName == "WIN32" && registry->platformVersion >= 4;
}

void showElevationNotice(int32_t firstText) {
    zko::GlobalUI* ui = globalUI();
    if (ui)
        ui->messageBox(0, componentText("updateservice", firstText),
                       componentText("updateservice", 13), 1, -1, 1, 0);
}

}  // namespace

void ArtifactDownloader::unpack() {
    zko::FileService* files = fileService(1);
    std::string destinationFile;
    bool elevated = false;
    bool impossible = false;
    const std::string& location = artifact->location;

    // The location comes from the server: it must stay below the destination.
    if (files && zko::isSafeRelativePath(location)) {
        if (artifact->flags & zko::kArtifactInBaseDirectory) {
            if (files->useAlternateStore()) {
                if (elevationPossible())
                    elevated = true;
                else
                    impossible = true;
                if (!elevationNoticeShown)
                    showElevationNotice(elevated ? 12 : 14);
                elevationNoticeShown = true;
                if (impossible) {
                    extractFailed();
                    return;
                }
            }
            destinationFile = zko::composeFullFileName(files->baseDirectory(), location);
            artifact->directory.clear();
        } else {
            const std::string store = files->alternateStoreDirectory();
            for (int n = 0;; ++n) {
                const std::string candidate = zko::composeFullFileName(
                    zko::composeFullFileName(store, std::to_string(n)), location);
                if (!zko::fileExists(candidate)) {
                    destinationFile = candidate;
                    artifact->directory = zko::composeFullFileName("components", std::to_string(n));
                    break;
                }
            }
            // The file is below the alternate root, whatever the store switch says: the
            // artifact must resolve to where it was unpacked.
            artifact->rootFlag = true;
        }
    } else if (files) {
        zko::logLine(5, "Unsafe artifact location ", location);
    }

    if (destinationFile.empty()) {
        extractFailed();
        return;
    }
    const std::string destination = zko::getFilePath(destinationFile);
    unpackedFile = destinationFile;
    UpdateController* controller = job->controller;
    if (elevated) {
        if (controller->extractElevated(localFile, destination))
            extracted();
        else
            extractFailed();
        return;
    }
    process = new ArtifactExtractProcess(this);
    ArtifactExtractProcess* started = process;
    const long pid = controller->extractAsync(localFile, destination, started);
    if (pid == 0) {
        if (process == started) {
            process = nullptr;
            processId = 0;
        }
        started->orphan();  // never started: deleted at once
        extractFailed();
        return;
    }
    // A child that ended at once may have reported already.
    if (process == started)
        processId = static_cast<int32_t>(pid);
}

void ArtifactDownloader::extracted() {
    zko::logLine(7, "Artifact unpacked ", artifact->location);
    state = 2;
    job->artifactExtracted(this);
}

void ArtifactDownloader::extractFailed() {
    zko::logLine(5, "Warning!!! file extract artifact failed ", artifact->location);
    state = 3;
    job->artifactExtractFailed(this);
}

ArtifactExtractProcess::ArtifactExtractProcess(ArtifactDownloader* ownerDownloader)
    : owner(ownerDownloader) {}

ArtifactExtractProcess::~ArtifactExtractProcess() = default;

void ArtifactExtractProcess::forgetOwner() {
    if (owner && owner->process == this) {
        owner->process = nullptr;
        owner->processId = 0;
    }
    owner = nullptr;
}

void ArtifactExtractProcess::OnTerminate(int pid, int status) {
    ArtifactDownloader* reported = owner;
    if (reported) {
        owner = nullptr;
        zko::ref_ptr<ArtifactDownloader> hold(reported);
        if (reported->process == this) {
            reported->process = nullptr;
            reported->processId = 0;
        }
        // A tool that ends with 0 but left no file has not unpacked the artifact.
        if (status == 0 && zko::fileExists(reported->unpackedFile))
            reported->extracted();
        else
            reported->extractFailed();
    }
    // May delete this object.
    zkplatform::ObservedProcess::OnTerminate(pid, status);
}
