// Installation of one component: the artifacts it uses, the copy of its files into the store and
// its registry file.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "metadata/installation.h"
#include "metadata/registry_file.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "update/component_updater.h"
#include "update/update_job.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

// True when `entry` (an entry file, "/" or "\\" separators) names the file of one of the artifacts.
bool namesAnArtifact(const std::string& entry, const zko::ArtifactList& artifacts) {
    std::string wanted = entry;
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    for (const zko::ref_ptr<zko::Artifact>& artifact : artifacts) {
        if (!artifact)
            continue;
        std::string location = artifact->location;
        std::replace(location.begin(), location.end(), '\\', '/');
        // As Component::resolve() finds it: the whole location or its end after a separator.
        if (location == wanted)
            return true;
        if (!wanted.empty() && location.size() > wanted.size() &&
            location[location.size() - wanted.size() - 1] == '/' &&
            location.compare(location.size() - wanted.size(), std::string::npos, wanted) == 0)
            return true;
    }
    return false;
}

}  // namespace

std::string createDirectory(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::string();
    errno = 0;
    if (zko::makeDirectory(path))
        return std::string();
    const int error = errno;
    if (error == 0 || error == EEXIST || error == ENOTDIR)
        return "cannot create the directory " + path + ": something else is in the way";
    return "cannot create the directory " + path + " (" + std::strerror(error) + ")";
}

bool ComponentUpdater::install() {
    zko::logLine(7, "Begin to install component ", component->id);
    zko::ComponentRegistry* registry = componentRegistry();
    // An application must name one of its own files as its entry file, or "main" would point at
    // nothing; refused before anything is copied.
    if (component->type == zko::kTypeApplication &&
        !namesAnArtifact(component->entryFile, component->artifacts)) {
        failure = {
            zkcauses::InstallCause::MainEntryMissing,
            "its entry file \"" + component->entryFile + "\" names no file of the component"};
        zko::logLine(5, "Main component entry file names no file of ", component->id, ": ",
                     component->entryFile);
        return false;
    }
    for (size_t i = 0; i < component->artifacts.size(); ++i) {
        zko::ref_ptr<zko::Artifact> candidate = component->artifacts[i];
        if (!candidate) {
            failure = {zkcauses::InstallCause::ArtifactFailed,
                       "an artifact of its list is missing"};
            return false;
        }
        zko::Artifact* present = registry ? registry->getArtifact(candidate->location) : nullptr;
        zko::Artifact* use = (present && present->revision >= candidate->revision)
                                 ? present
                                 : job->findDownloadedArtifact(candidate->location);
        if (!use) {
            failure = {
                zkcauses::InstallCause::ArtifactFailed,
                "its artifact " + candidate->location + " is neither installed nor unpacked"};
            return false;
        }
        candidate->removeComponent(component->id);
        use->addComponent(component->id);
        component->artifacts[i] = zko::ref_ptr<zko::Artifact>(use);
    }
    zko::logLine(5, "Finish searching artifacts ", component->id);
    if (component->type == zko::kTypeApplication && !copyArtifacts())
        return false;
    errno = 0;
    const RegistryFileResult written = writeRegistryFile(*component);
    const int error = errno;
    registryFile = written.path;
    if (!written.success) {
        failure = {zkcauses::FileCause::WriteFailed,
                   "cannot write its registry file " + written.path};
        failure.osError = error;
        if (error != 0)
            failure.words += std::string(" (") + std::strerror(error) + ")";
    }
    return written.success;
}

bool ComponentUpdater::copyArtifacts() {
    zko::FileService* files = fileService(1);
    if (!files) {
        failure = {zkcauses::RunCause::HostIncomplete, "the host has no \"FileService\" service"};
        return false;
    }
    const bool alternate = files->useAlternateStore();
    const std::string store =
        alternate ? files->alternateStoreDirectory() : files->storeDirectory();
    const int number = chooseStoreNumber(store);
    const std::string numbered = zko::composeFullFileName(store, std::to_string(number));
    // Marked as the run's until the run commits: a run that never does leaves nothing here.
    std::string cause;
    if (!component->artifacts.empty() && !makeMarkedDirectory(numbered, &cause)) {
        failure = {zkcauses::InstallCause::CopyFailed,
                   "cannot copy into the new store directory " + numbered + ": " + cause};
        zkservice::logReason("Cannot copy the files of ", component->id, ": ", failure.words);
        return false;
    }
    for (size_t i = 0; i < component->artifacts.size(); ++i) {
        const zko::ref_ptr<zko::Artifact> artifact = component->artifacts[i];
        // Both name places inside the store: they come from the server.
        if (!zko::isSafeRelativePath(artifact->location) ||
            !(artifact->directory.empty() || zko::isSafeRelativePath(artifact->directory))) {
            zko::logLine(5, "Unsafe artifact path ", artifact->directory, " ", artifact->location);
            failure = {zkcauses::ServerCause::ArtifactUnsafe,
                       "the path of its artifact " + artifact->location + " is not safe"};
            return false;
        }
        std::string destination = zko::composeFullFileName(numbered, artifact->location);
        zko::logLine(7, destination);
        destination = zko::convertFileNameToWindowsStyle(destination);
        zko::logLine(7, destination);
        zko::logLine(7, "copy file!");
        wxString source = zko::toUnicode(artifact->resolve());
        zko::replaceSubString(source, "/", "\\");
        const std::string sourceText = zko::toAnsi(source);
        zko::logLine(7, "begin copy file:", sourceText, " to ", destination);
        const std::string directory = zko::getFilePath(destination);
        std::string why = createDirectory(directory);
        bool copied = false;
        if (why.empty()) {
            copied = copyFileIfAbsent(source, zko::toUnicode(destination), &why);
            if (!copied)
                why = "cannot copy " + artifact->resolve() + " to " + destination + ": " + why;
        }
        zko::logLine(7, "end copy file:", sourceText, " to ", destination, ", res = ", copied);
        if (!copied) {
            // Two artifacts of one location would put two files in one place.
            const bool twice =
                std::count_if(component->artifacts.begin(), component->artifacts.end(),
                              [&](const auto& other) {
                                  return other && other->location == artifact->location;
                              }) > 1;
            failure = {zkcauses::InstallCause::CopyFailed,
                       twice ? "it has two artifacts of the location " + artifact->location : why};
            zkservice::logReason("Cannot copy the files of ", component->id, ": ", failure.words);
            return false;
        }
        // The component's own record of its copy: the artifact it was copied from may be an
        // installed one that other components use where it is, and stays as it was.
        zko::ref_ptr<zko::Artifact> copy(new zko::Artifact);
        copy->revision = artifact->revision;
        copy->location = artifact->location;
        copy->url = artifact->url;
        copy->flags = artifact->flags;
        copy->fileSha256 = artifact->fileSha256;
        copy->directory = zko::composeFullFileName("components", std::to_string(number));
        copy->rootFlag = alternate;
        copy->addComponent(component->id);
        artifact->removeComponent(component->id);
        component->artifacts[i] = copy;
    }
    zko::logLine(5, "Finish copying artifacts ", component->id);
    return true;
}
