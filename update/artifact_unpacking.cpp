// Unpacking of a downloaded artifact archive into the base directory or a numbered directory of
// the store, and the child process that reports the end of the extraction tool.

#include <cerrno>
#include <cstring>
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

// What an exit code of the extraction tool means (docs/archive-tools.md).
std::string toolEnding(int status) {
    if (status < 0)
        return "the extraction tool was ended by signal " + std::to_string(-status);
    static const char* const kMeanings[] = {
        nullptr,
        "a warning",
        "an encrypted or unsupported entry",
        "corrupt or truncated data",
        nullptr,
        "a file or the destination cannot be written",
        "the archive cannot be opened or is not an archive",
        "a bad command line",
        "out of memory",
        "an entry was refused as unsafe or could not be created",
        "the archive holds no entries",
    };
    std::string text = "the extraction tool ended with exit code " + std::to_string(status);
    if (status > 0 && status <= 10 && kMeanings[status])
        text += std::string(" (") + kMeanings[status] + ")";
    return text;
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
                    extractFailed(
                        "it belongs in the base directory, which needs elevation, and elevation "
                        "is not possible on this platform");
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
        extractFailed("its location is not a safe relative path");
        return;
    }

    if (destinationFile.empty()) {
        extractFailed("the host has no \"FileService\" service");
        return;
    }
    const std::string destination = zko::getFilePath(destinationFile);
    unpackedFile = destinationFile;
    UpdateController* controller = job->controller;
    if (elevated) {
        if (controller->extractElevated(localFile, destination))
            extracted();
        else
            extractFailed("the elevated extraction tool cannot be started");
        return;
    }
    if (!zko::fileExists(destination) && !zko::makeDirectory(destination)) {
        const int error = errno;
        extractFailed("cannot create the directory " + destination + " (" + std::strerror(error) +
                      ")");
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
        extractFailed("the extraction tool " + zko::toAnsi(controller->unrarPath) +
                      " cannot be started");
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

void ArtifactDownloader::extractFailed(const std::string& cause) {
    zko::logLine(5, "Warning!!! file extract artifact failed ", artifact->location);
    zko::logLine(5, "Unpacking of ", artifact->location, " failed: ", cause);
    failure = "unpacking of " + artifact->location + " failed: " + cause;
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
        else if (status == 0)
            reported->extractFailed("the archive holds no " + reported->artifact->location);
        else
            reported->extractFailed(toolEnding(status));
    }
    // May delete this object.
    zkplatform::ObservedProcess::OnTerminate(pid, status);
}
