// The settings of the downloads, from the optional resource file "network.ini" of the component
// "updateservice" (its reader: service/network_settings.h). The file is read anew at every call;
// each part of it that is refused is named by one log line at level 5.

#include <memory>
#include <string>
#include <utility>

#include "host/host_interfaces.h"
#include "host/invoke.h"
#include "service/host_access.h"
#include "service/network_settings.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

// The module's reference to the connection cache of its downloads. No destructor of its own, like
// the service holder (service/registration.h): the order in which a module's statics go at its
// unload does not decide when the cache goes. Main thread.
std::shared_ptr<zkplatform::HttpConnectionCache>* g_connections = nullptr;
// The tests' transport (setHttpStreamsForTesting); empty in the module. Main thread.
std::shared_ptr<const zkplatform::HttpStreamFactory> g_streams;

zknetwork::NetworkSettings serviceSettings() {
    auto* registry = static_cast<zko::ResourceRegistry*>(invoke(zko::kResourceRegistryId));
    zko::ComponentResources* resources =
        registry ? registry->getResources("updateservice", 1) : nullptr;
    const std::string path =
        resources ? zko::toAnsi(resources->getResourcePath(kDownloadTimeoutResource)) : "";
    zknetwork::NetworkSettings settings = zknetwork::readNetworkSettings(path);
    for (const std::string& problem : settings.problems)
        zko::logLine(5, problem);
    return settings;
}

}  // namespace

zkplatform::HttpSettings downloadSettings() {
    zkplatform::HttpSettings settings = serviceSettings().http;
    if (!g_connections)
        g_connections = new std::shared_ptr<zkplatform::HttpConnectionCache>(
            zkplatform::makeHttpConnectionCache());
    settings.connections = *g_connections;
    settings.streams = g_streams;
    return settings;
}

void setHttpStreamsForTesting(std::shared_ptr<const zkplatform::HttpStreamFactory> streams) {
    g_streams = std::move(streams);
}

void releaseDownloadConnections() {
    delete g_connections;
    g_connections = nullptr;
}

int downloadTimeoutSeconds() {
    return serviceSettings().http.timeoutSeconds;
}

int unpackTimeLimitSeconds() {
    return serviceSettings().unpackSeconds;
}
