/*
 * Reaches the host's services by asking invoke() for a registry by id and then, for a named
 * service, asking that registry for the name. A registry or service that is absent comes back as
 * null, so callers test the result before using it.
 */
#include "service/host_access.h"

#include "host/invoke.h"

namespace {

// The cast to Registry is unchecked, so registryId and Registry must belong together. The service
// is checked: one of another type gives null.
template <class Service, class Registry>
Service* findNamed(int registryId, const std::string& name, int flag) {
    auto* registry = static_cast<Registry*>(invoke(registryId));
    if (!registry)
        return nullptr;
    return dynamic_cast<Service*>(registry->findService(name, flag));
}

}  // namespace

zko::ConfigInfo* configInfo() {
    return findNamed<zko::ConfigInfo, zko::InfoRegistry>(zko::kInfoRegistryId, "ConfigInfo", 1);
}

zko::NetInfo* netInfo() {
    return findNamed<zko::NetInfo, zko::InfoRegistry>(zko::kInfoRegistryId, "NetInfo", 1);
}

zko::FileService* fileService(int flag) {
    return findNamed<zko::FileService, zko::ServiceRegistry>(zko::kServiceRegistryId, "FileService",
                                                             flag);
}

zko::ComponentRegistry* componentRegistry() {
    return static_cast<zko::ComponentRegistry*>(invoke(zko::kComponentRegistryId));
}

void postEvent(zko::Event* event) {
    auto* bus = static_cast<zko::EventBus*>(invoke(zko::kEventBusId));
    if (bus)
        bus->post(event);
}

void postNewEvent(zko::Event* event) {
    zko::ref_ptr<zko::Event> hold(event);
    postEvent(event);
}
