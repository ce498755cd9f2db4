#include "ui/component_text.h"

#include "host/host_interfaces.h"
#include "host/invoke.h"

zko::ComponentResources* componentResources(const std::string& componentName) {
    auto* registry = static_cast<zko::ResourceRegistry*>(invoke(zko::kResourceRegistryId));
    return registry ? registry->getResources(componentName, 1) : nullptr;
}

wxString componentText(const std::string& componentName, int32_t id) {
    zko::ComponentResources* resources = componentResources(componentName);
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
