#pragma once
// zkhost status: the service's state, another run's lock, and what keeps the installation from
// being checked or updated as far as it shows without a check.

#include <string>
#include <vector>

#include "apps/zkhost/host_config.h"
#include "hostimpl/host_environment.h"
#include "service/network_settings.h"

namespace zko {
class UpdateServiceApi;
}

namespace zkhost {

// The service's "network.ini", as the service reads it (the defaults without the file).
zknetwork::NetworkSettings networkSettings(hostimpl::HostEnvironment& env);

// What the status shows, for --json.
struct StatusFacts {
    std::string name;
    bool checkCompleted = false;
    bool updating = false;
    long lockHolder = 0;  // another process's run, by its pid; 0 for none
    std::vector<std::string> problems;
    // The numbered directories of the store (and of the alternate store) and their files' bytes.
    int storeDirectories = 0;
    unsigned long long storeBytes = 0;
    // Components a rollback returned to an earlier version: id, installed, held back.
    struct RolledBack {
        std::string id;
        std::string installed;
        std::string heldBack;
    };
    std::vector<RolledBack> rolledBack;
};

// Prints the status; returns the exit code. `facts`, when given, receives what it printed.
int runStatus(zko::UpdateServiceApi* service, const HostConfig& config,
              hostimpl::HostEnvironment& env, StatusFacts* facts = nullptr);

}  // namespace zkhost
