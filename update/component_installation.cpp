// Installation of one component: the artifacts it uses, the copy of its files into the store and
// its registry file.

#include <cstddef>

#include "metadata/installation.h"
#include "metadata/registry_file.h"
#include "service/host_access.h"
#include "update/component_updater.h"
#include "update/update_job.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

bool ComponentUpdater::install() {
    zko::logLine(7, "Begin to install component ", component->id);
    zko::ComponentRegistry* registry = componentRegistry();
    for (size_t i = 0; i < component->artifacts.size(); ++i) {
        zko::ref_ptr<zko::Artifact> candidate = component->artifacts[i];
        if (!candidate)
            return false;
        zko::Artifact* present = registry ? registry->getArtifact(candidate->location) : nullptr;
        zko::Artifact* use = (present && present->revision >= candidate->revision)
                                 ? present
                                 : job->findDownloadedArtifact(candidate->location);
        if (!use)
            return false;
        candidate->removeComponent(component->id);
        use->addComponent(component->id);
        component->artifacts[i] = zko::ref_ptr<zko::Artifact>(use);
    }
    zko::logLine(5, "Finish searching artifacts ", component->id);
    if (component->type == zko::kTypeApplication && !copyArtifacts())
        return false;
    const RegistryFileResult written = writeRegistryFile(*component);
    registryFile = written.path;
    return written.success;
}

bool ComponentUpdater::copyArtifacts() {
    zko::FileService* files = fileService(1);
    if (!files)
        return false;
    const bool alternate = files->useAlternateStore();
    const std::string store =
        alternate ? files->alternateStoreDirectory() : files->storeDirectory();
    const int number = chooseStoreNumber(store);
    const std::string numbered = zko::composeFullFileName(store, std::to_string(number));
    // Marked as the run's until the run commits: a run that never does leaves nothing here.
    std::string cause;
    if (!component->artifacts.empty() && !makeMarkedDirectory(numbered, &cause)) {
        zko::logLine(5, "Cannot create the store directory ", numbered, ": ", cause);
        return false;
    }
    for (const zko::ref_ptr<zko::Artifact>& artifact : component->artifacts) {
        // Both name places inside the store: they come from the server.
        if (!zko::isSafeRelativePath(artifact->location) ||
            !(artifact->directory.empty() || zko::isSafeRelativePath(artifact->directory))) {
            zko::logLine(5, "Unsafe artifact path ", artifact->directory, " ", artifact->location);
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
        bool copied = false;
        if (zko::fileExists(directory) || zko::makeDirectory(directory))
            copied = copyFileIfAbsent(source, zko::toUnicode(destination));
        zko::logLine(7, "end copy file:", sourceText, " to ", destination, ", res = ", copied);
        if (!copied)
            return false;
        artifact->directory = zko::composeFullFileName("components", std::to_string(number));
        artifact->rootFlag = alternate;
    }
    zko::logLine(5, "Finish copying artifacts ", component->id);
    return true;
}
