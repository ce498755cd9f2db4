// Unpacking of a downloaded artifact archive into the base directory or a numbered directory of
// the store, and the child process that reports the end of the extraction tool.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include <wx/timer.h>

#include "check/extraction_results.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif
#include "host/host_interfaces.h"
#include "metadata/installation.h"
#include "platform/file_io.h"
#include "platform/observed_process.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "trust/sha256.h"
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

// Ends the unpacking of its downloader when the tool makes no progress for the limit: it reads
// and writes nothing (zkplatform::childIoBytes), as a tool that hangs does. A tool that works
// through a large archive is never ended, however long it takes. Where the count is not known,
// the limit counts from the start.
class UnpackTimer : public wxTimer {
public:
    explicit UnpackTimer(ArtifactDownloader* downloader) : downloader_(downloader) {}
    void begin(long pid, int limitSeconds) {
        pid_ = pid;
        limit_ = std::chrono::seconds(limitSeconds);
        lastIo_ = zkplatform::childIoBytes(pid);
        lastProgress_ = std::chrono::steady_clock::now();
        StartOnce(kTickMs);
    }
    void Notify() override {
        const int64_t io = zkplatform::childIoBytes(pid_);
        const auto now = std::chrono::steady_clock::now();
        if (io >= 0 && io != lastIo_) {
            lastIo_ = io;
            lastProgress_ = now;
        }
        if (now - lastProgress_ < limit_) {
            StartOnce(kTickMs);
            return;
        }
        // A one-shot timer that is not started again: the toolkit does not touch it after this
        // call, which may delete it.
        downloader_->unpackTimedOut();
    }

private:
    static constexpr int kTickMs = 250;
    ArtifactDownloader* downloader_;
    long pid_ = 0;
    std::chrono::steady_clock::duration limit_{};
    int64_t lastIo_ = -1;
    std::chrono::steady_clock::time_point lastProgress_{};
};

void ArtifactDownloader::unpack() {
    zko::FileService* files = fileService(1);
    bool elevated = false;
    bool impossible = false;
    const std::string& location = artifact->location;
    const bool inBase = (artifact->flags & zko::kArtifactInBaseDirectory) != 0;
    if (!files) {
        extractFailed("the host has no \"FileService\" service");
        return;
    }
    // The location comes from the server: it must stay below the destination.
    if (!zko::isSafeRelativePath(location)) {
        zko::logLine(5, "Unsafe artifact location ", location);
        extractFailed("its location is not a safe relative path");
        return;
    }
    if (inBase && files->useAlternateStore()) {
        if (elevationPossible())
            elevated = true;
        else
            impossible = true;
        if (!elevationNoticeShown)
            showElevationNotice(elevated ? 12 : 14);
        elevationNoticeShown = true;
        if (impossible) {
            extractFailed(
                "it belongs in the base directory, which needs elevation, and elevation is not "
                "possible on this platform");
            return;
        }
    }
    UpdateController* controller = job->controller;
    if (elevated) {
        // Nothing observes the elevated tool: it unpacks into the base directory itself.
        const std::string destinationFile =
            zko::composeFullFileName(files->baseDirectory(), location);
        artifact->directory.clear();
        unpackedFile = destinationFile;
        if (controller->extractElevated(localFile, zko::getFilePath(destinationFile)))
            extracted();
        else
            extractFailed("the elevated extraction tool cannot be started");
        return;
    }
    // The tool unpacks into a new directory of this run; placeUnpacked() moves the artifact's
    // file from there to its place, so the tool never writes where the installation's files are
    // and never follows a link that it did not make.
    const std::string tool = zko::toAnsi(controller->unrarPath);
    if (::access(tool.c_str(), X_OK) != 0) {
        const int error = errno;
        extractFailed("the extraction tool " + tool + " cannot be run (" + std::strerror(error) +
                      ")");
        return;
    }
    std::string cause;
    stagingDirectory = makeStagingDirectory(
        inBase ? files->baseDirectory() : files->alternateStoreDirectory(), &cause);
    if (stagingDirectory.empty()) {
        extractFailed(cause);
        return;
    }
    process = new ArtifactExtractProcess(this);
    process->captureErrorOutput();  // the tool's reason goes into the cause
    ArtifactExtractProcess* started = process;
    const long pid = controller->extractAsync(localFile, stagingDirectory, started);
    if (pid == 0) {
        if (process == started) {
            process = nullptr;
            processId = 0;
        }
        started->orphan();  // never started: deleted at once
        zkplatform::removeTreeNoFollow(stagingDirectory);
        stagingDirectory.clear();
        extractFailed("the extraction tool " + tool + " cannot be started");
        return;
    }
    // A child that ended at once may have reported already.
    if (process == started) {
        processId = static_cast<int32_t>(pid);
        unpackLimitSeconds = unpackTimeLimitSeconds();
        if (!unpackTimer)
            unpackTimer = new UnpackTimer(this);
        unpackTimer->begin(pid, unpackLimitSeconds);
    }
}

void ArtifactDownloader::unpackTimedOut() {
    if (!process)
        return;
    zko::ref_ptr<ArtifactDownloader> hold(this);
    // The child gets the terminate signal, then the kill signal; the object reports to nobody
    // and is deleted once the child has been reaped (orphaning clears process and processId).
    process->orphan();
    process = nullptr;
    processId = 0;
    discardStaging();
    extractFailed("the extraction tool " + zko::toAnsi(job->controller->unrarPath) +
                  " made no progress for " + std::to_string(unpackLimitSeconds) +
                  " s (the unpacking time limit, UnpackTimeLimit of network.ini) and was ended");
}

void ArtifactDownloader::stopUnpackTimer() {
    if (unpackTimer)
        unpackTimer->Stop();
}

void ArtifactDownloader::dropUnpackTimer() {
    // Also from inside the timer's own Notify() (the last reference released there): the
    // toolkit does not touch a one-shot timer after its Notify() returns.
    delete unpackTimer;
    unpackTimer = nullptr;
}

namespace {

// True when `relative` below `directory` is a regular file reached through real directories.
bool stagedFileUsable(const std::string& directory, const std::string& relative,
                      const std::string& shown, std::string* cause) {
    std::string path = directory;
    std::string rest = relative;
    while (true) {
        const size_t slash = rest.find('/');
        path += "/" + rest.substr(0, slash);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            *cause = "the archive holds no " + shown;
            return false;
        }
        if (slash == std::string::npos) {
            if (!S_ISREG(st.st_mode)) {
                *cause = "the archive's entry " + shown + " is not a regular file";
                return false;
            }
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            *cause = "the archive's entry " + shown + " is not a regular file";
            return false;
        }
        rest = rest.substr(slash + 1);
    }
}

// The path without "." steps, repeated separators or a trailing separator; links in the
// directories that exist resolved.
std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string out = resolved;
    ::free(resolved);
    return out;
}

bool inside(const std::string& path, const std::string& directory) {
    return path == directory ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            path[directory.size()] == '/');
}

}  // namespace

bool ArtifactDownloader::placeInStore(const std::string& staged, std::string* cause) {
    zko::FileService* files = fileService(1);
    const std::string store = files->alternateStoreDirectory();
    const std::string& location = artifact->location;
    for (int n = 0; n < 100000; ++n) {
        // A number whose place is taken in any way (a file, a link, a file where a directory
        // should be) is skipped, never followed.
        if (!storeCandidateUsable(store, n, location))
            continue;
        const std::string directory = zko::composeFullFileName(store, std::to_string(n));
        struct stat st;
        if (::lstat(directory.c_str(), &st) != 0) {
            if (!makeMarkedDirectory(directory, cause))
                return false;
        } else if (!markAddition(directory, location, cause)) {
            return false;
        }
        const std::string destination = directory + "/" + location;
        if (!makeDirectoriesBelow(directory, location, cause))
            return false;
        // Marked as the run's: the commit syncs it (and its name) before its marker goes.
        if (!zkplatform::renameForLaterSync(staged, destination)) {
            *cause = zkplatform::lastFileError();
            return false;
        }
        artifact->directory = zko::composeFullFileName("components", std::to_string(n));
        // The file is below the alternate root, whatever the store switch says: the artifact
        // must resolve to where it was unpacked.
        artifact->rootFlag = true;
        unpackedFile = destination;
        return true;
    }
    *cause = "no store number of " + store + " can be used";
    return false;
}

bool ArtifactDownloader::placeInBase(const std::string& staged, std::string* cause) {
    zko::FileService* files = fileService(1);
    const std::string base = canonical(files->baseDirectory());
    const std::string& location = artifact->location;
    const std::string destination = base + "/" + location;
    // Every directory on the way must be a real one: a link there would lead elsewhere.
    std::string path = base;
    std::string rest = location;
    size_t slash;
    while ((slash = rest.find('/')) != std::string::npos) {
        path += "/" + rest.substr(0, slash);
        rest = rest.substr(slash + 1);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            *cause = path + " is not a directory (a link or a file is there)";
            return false;
        }
    }
    // The installation's own files are never written by unpacking.
    const zko::Registry* registry = zko::Registry::instance(false);
    const std::pair<const char*, std::string> own[] = {
        {"the component registry", files->componentRegistryDirectory()},
        {"the working directory", files->workingDirectory()},
        {"the component store", files->storeDirectory()},
        {"the alternate component store", files->alternateStoreDirectory()},
        {"the \"main\" file", zko::composeFullFileName(registry->rootDirectory, "main")},
    };
    for (const auto& [what, place] : own) {
        if (!place.empty() && inside(destination, canonical(place))) {
            *cause = destination + " is " + std::string(what) + " or inside it";
            return false;
        }
    }
    struct stat st;
    if (::lstat(destination.c_str(), &st) == 0) {
        zko::ComponentRegistry* components = componentRegistry();
        zko::Artifact* installed = components ? components->getArtifact(location) : nullptr;
        if (!S_ISREG(st.st_mode) || !installed ||
            !(installed->flags & zko::kArtifactInBaseDirectory)) {
            *cause = destination + " exists and is no installed artifact's file";
            return false;
        }
    }
    if (!makeDirectoriesBelow(base, location, cause))
        return false;
    // Nothing marks a file of the base directory: it replaces the installed one whole, synced.
    if (!zkplatform::syncPath(staged) || !zkplatform::renameDurably(staged, destination)) {
        *cause = zkplatform::lastFileError();
        return false;
    }
    artifact->directory.clear();
    unpackedFile = destination;
    return true;
}

bool ArtifactDownloader::placeUnpacked(std::string* why) {
    std::string& cause = *why;
    // The archive holds the file under its name, unpacked into the location's directory.
    const std::string& location = artifact->location;
    const std::string name = location.substr(location.find_last_of('/') + 1);
    const std::string staged = stagingDirectory + "/" + name;
    bool placed = stagedFileUsable(stagingDirectory, name, location, &cause);
    if (placed) {
        // What the file is when it is put in place: a rollback to this version checks it.
        zktrust::Sha256Digest digest{};
        long long size = 0;
        if (!patchedSha256.empty()) {
            // Made from a patch: its SHA-256 was checked as it was made.
            artifact->fileSha256 = patchedSha256;
        } else if (zktrust::sha256File(staged, digest, size)) {
            artifact->fileSha256 = zktrust::toHex(digest);
        } else {
            cause = "cannot read the unpacked " + staged;
            discardStaging();
            return false;
        }
        placed = (artifact->flags & zko::kArtifactInBaseDirectory) ? placeInBase(staged, &cause)
                                                                   : placeInStore(staged, &cause);
    }
    discardStaging();
    return placed;
}

void ArtifactDownloader::discardStaging() {
    if (stagingDirectory.empty())
        return;
    zkplatform::removeTreeNoFollow(stagingDirectory);
    stagingDirectory.clear();
}

void ArtifactDownloader::extracted() {
    zko::logLine(7, "Artifact unpacked ", artifact->location);
    job->noteStep(zkreport::StepKind::Unpacked, artifact->location);
    state = ArtifactDownloader::State::Done;
    job->artifactExtracted(this);
}

void ArtifactDownloader::extractFailed(const std::string& cause) {
    zkservice::logReason("Warning!!! file extract artifact failed ", artifact->location);
    job->noteStep(zkreport::StepKind::UnpackFailed, artifact->location);
    zko::logLine(5, "Unpacking of ", artifact->location, " failed: ", cause);
    failure = {zkcauses::ToolCause::Failed,
               "unpacking of " + artifact->location + " failed: " + cause};
    state = ArtifactDownloader::State::Failed;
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
        reported->stopUnpackTimer();
        // A tool that ends with 0 but left no file has not unpacked the artifact.
        std::string cause;
        if (status == 0 && reported->placeUnpacked(&cause)) {
            reported->extracted();
        } else {
            reported->discardStaging();
            reported->extractFailed(
                status == 0
                    ? cause
                    : extractionFailureCause(zko::toAnsi(reported->job->controller->unrarPath),
                                             status, errorOutput(), startError()));
        }
    }
    // May delete this object.
    zkplatform::ObservedProcess::OnTerminate(pid, status);
}
