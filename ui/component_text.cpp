#include "ui/component_text.h"

#include "host/host_interfaces.h"
#include "host/invoke.h"

wxString componentText(const std::string& componentName, int32_t id) {
    auto* registry = static_cast<zko::ResourceRegistry*>(invoke(zko::kResourceRegistryId));
    if (!registry)
        return wxString();
    zko::ComponentResources* resources = registry->getResources(componentName, 1);
    if (!resources)
        return wxString();
    const int textId = id;
    return resources->getString(textId);
}

zko::GlobalUI* globalUI() {
    auto* registry = static_cast<zko::InfoRegistry*>(invoke(zko::kInfoRegistryId));
    if (!registry)
        return nullptr;
    return dynamic_cast<zko::GlobalUI*>(registry->findService("GlobalUI", 1));
}
