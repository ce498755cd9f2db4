#pragma once

#include <string>
#include <vector>

#include "host/update_service_api.h"

class UpdateController;

// The service the module registers with the host as "updateservice". A thin facade: the
// controller does the work. All operations are called on the host's main thread and never throw.
// The virtual operations below sit at slots 2 to 6, after the destructor; hosts rely on that order.
class UpdateService : public zko::UpdateServiceApi {
public:
    UpdateService();
    ~UpdateService() override;
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // "UpdateService".
    std::string getName() override;
    // True when a check had already completed (nothing new is started); false otherwise: a check
    // was started, refused or failed at once, and its outcome is posted on the event bus.
    bool checkForUpdates() override;
    bool isCheckCompleted() override;
    // Starts updating the named components; returns the ids that will be updated, empty when the
    // update is refused.
    std::vector<std::string> updateComponents(const std::vector<std::string>& ids) override;
    bool isUpdating() override;

    UpdateController* controller;
};
