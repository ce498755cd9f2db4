/*
 * Puts one update service into the host's registry when the module loads and takes it out again
 * when the module unloads, with theService holding the module's own reference in between.
 */
#include "service/registration.h"

#include <string>

#include "host/host_interfaces.h"
#include "host/invoke.h"
#include "service/host_access.h"
#include "zko/log.h"

ServiceHolder theService;

void ServiceHolder::set(UpdateService* service) {
    // Taking the new reference before dropping the old one keeps the service alive when it is set
    // over itself.
    if (service)
        service->ref();
    UpdateService* old = service_;
    service_ = service;
    if (old)
        old->unref();
}

void ServiceHolder::reset() {
    UpdateService* old = service_;
    service_ = nullptr;
    if (old)
        old->unref();
}

void registerUpdateService() {
    try {
        const std::string name = "updateservice";
        auto* registry = static_cast<zko::ServiceRegistry*>(invoke(zko::kServiceRegistryId));
        if (registry) {
            theService.set(new UpdateService);
            registry->registerService(theService.get(), name);
        }
    } catch (...) {
        zko::logLine(1, "Cannot register the update service");
        theService.reset();
    }
}

void unregisterUpdateService() {
    try {
        auto* registry = static_cast<zko::ServiceRegistry*>(invoke(zko::kServiceRegistryId));
        if (registry && theService)
            registry->unregisterService(theService.get());
    } catch (...) {
    }
    // Outside the try block, so the module's reference is released even when the registry is
    // absent or throws.
    theService.reset();
    // The service and, with it, every download thread are gone: nothing uses the module's
    // connection cache any more.
    releaseDownloadConnections();
}
