#include "update/component_updater.h"

#include "service/host_access.h"
#include "update/update_job.h"

ComponentUpdater::ComponentUpdater(UpdateJob* ownerJob, zko::Component* updated)
    : job(ownerJob), component(updated), state(ComponentUpdater::State::InProgress) {
    zko::ComponentRegistry* registry = componentRegistry();
    zko::Component* local = registry ? registry->getComponent(component->id) : nullptr;
    const zko::ArtifactList candidates =
        local ? component->getNewerArtifacts(*local, true) : component->artifacts;
    for (const zko::ref_ptr<zko::Artifact>& candidate : candidates) {
        if (!candidate)
            continue;
        zko::Artifact* present = registry ? registry->getArtifact(candidate->location) : nullptr;
        if (present && present->revision >= candidate->revision)
            continue;
        if (job->requestArtifact(candidate.get()))
            pendingArtifacts.insert(candidate->location);
    }
    if (pendingArtifacts.empty())
        installAndReport();
}

ComponentUpdater::~ComponentUpdater() {
    registryFile.clear();
    pendingArtifacts.clear();
    component.reset();
}

void ComponentUpdater::installAndReport() {
    if (install()) {
        state = ComponentUpdater::State::Installed;
        job->componentInstalled(component->id);
    } else {
        state = ComponentUpdater::State::Failed;
        job->componentFailed(component->id);
    }
}
