#pragma once
// zkhost status: the service's state, another run's lock, and what keeps the installation from
// being checked or updated as far as it shows without a check.

#include "apps/zkhost/host_config.h"
#include "hostimpl/host_environment.h"
#include "service/network_settings.h"

namespace zko {
class UpdateServiceApi;
}

namespace zkhost {

// The service's "network.ini", as the service reads it (the defaults without the file).
zknetwork::NetworkSettings networkSettings(hostimpl::HostEnvironment& env);

// Prints the status; returns the exit code.
int runStatus(zko::UpdateServiceApi* service, const HostConfig& config,
              hostimpl::HostEnvironment& env);

}  // namespace zkhost
