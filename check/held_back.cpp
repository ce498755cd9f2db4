// The phased rollout in the check: what a center releases to a share of its installations only
// is held back from the others (check/rollout.h). Steps of the UpdateController, main thread.

#include <string>

#include "check/rollout.h"
#include "metadata/remote_component_set.h"
#include "metadata/version_compare.h"
#include "service/host_access.h"
#include "service/update_controller.h"
#include "zko/component.h"
#include "zko/log.h"

void UpdateController::holdBack(RemoteComponentSet* set) {
    heldBack.clear();
    rolloutBucket = -1;
    const int percent = trust.active() ? trust.rollout() : -1;
    if (percent < 0 || percent >= 100)
        return;  // no rollout, or one that releases to every installation
    zko::FileService* files = fileService(1);
    std::string problem;
    rolloutBucket = files ? rollout::installationBucket(files->workingDirectory(), &problem) : -1;
    if (rolloutBucket < 0) {
        // Counted as the last bucket: released only at 100 %.
        zko::logLine(5, "Warning!!! ", problem,
                     ": what the phased rollout releases is held back from this installation");
        rolloutBucket = 99;
    }
    if (rolloutBucket >= 0 && rolloutBucket < percent) {
        zko::logLine(5, "Phased rollout: released to ", percent,
                     " % of the installations; this one's bucket ", rolloutBucket,
                     " is among them");
        return;
    }
    zko::ComponentRegistry* installed = componentRegistry();
    for (auto it = set->versions.begin(); it != set->versions.end();) {
        zko::Component* local = installed ? installed->getComponent(it->first) : nullptr;
        const bool newer = !local || (local->version < it->second);
        if (!newer || forcedUpdates.count(it->first) || forcedUpdates.count("*")) {
            if (newer)
                zko::logLine(5, "Phased rollout: ", it->first, " ", it->second.toString(),
                             " is taken as the host asks, though this installation is not among "
                             "the ",
                             percent, " %");
            ++it;
            continue;
        }
        zko::logLine(5, "Phased rollout: ", it->first, " ", it->second.toString(),
                     " is held back: released to ", percent,
                     " % of the installations, and this "
                     "one's bucket is ",
                     rolloutBucket);
        heldBack[it->first] = it->second;
        // To the comparison it is as installed: the installed version, or no entry.
        if (local) {
            it->second = local->version;
            ++it;
        } else {
            it = set->versions.erase(it);
        }
    }
}

void UpdateController::holdBackComponents(RemoteComponentSet* set) {
    for (const auto& entry : heldBack)
        set->components.erase(entry.first);
}
