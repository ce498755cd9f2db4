#pragma once
// What the window code and the update run share of the host: the component's resources and texts
// and the "GlobalUI" service. Only the toolkit's base library: the module links this part of ui/
// alone.

#include <cstdint>
#include <string>

#include <wx/string.h>

namespace zko {
class ComponentResources;
class GlobalUI;
}  // namespace zko

// The resources of the component as the host gives them; null without a resource registry or
// resources for it.
zko::ComponentResources* componentResources(const std::string& componentName);
// Text `id` of the component's resources; empty when the host has no resources for it.
wxString componentText(const std::string& componentName, int32_t id);
// The host's "GlobalUI" service as the host gives it (null passed on).
zko::GlobalUI* globalUI();
