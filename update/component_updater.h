#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "causes/causes.h"
#include "zko/component.h"
#include "zko/referenced.h"

class UpdateJob;

// Carries one component through a run of the update job: asks the job for the artifacts it
// lacks, waits for their unpacking, installs the component and reports the outcome. Main thread
// only. Kept by the job in `installed` after a successful run.
class ComponentUpdater : public zko::SafeReferenced {
public:
    // Requests the needed downloads; installs and reports at once when nothing is awaited.
    ComponentUpdater(UpdateJob* job, zko::Component* component);
    ~ComponentUpdater() override;
    ComponentUpdater(const ComponentUpdater&) = delete;
    ComponentUpdater& operator=(const ComponentUpdater&) = delete;

    // Installs now and reports to the job (componentInstalled / componentFailed).
    void installAndReport();
    // Installation (update/component_installation.cpp): true when the registry file was written.
    bool install();
    // Copies every artifact file into a new numbered store directory.
    bool copyArtifacts();

    UpdateJob* job;
    zko::ref_ptr<zko::Component> component;
    enum class State { InProgress = 1, Installed = 2, Failed = 3 };
    State state;
    std::set<std::string> pendingArtifacts;
    std::string registryFile;
    // Why the component was not installed (State::Failed), in words; empty while nothing failed.
    zkcauses::Cause failure;
};

// Makes the directory `path` (with its parents). Empty when it is there; otherwise why not.
std::string createDirectory(const std::string& path);
