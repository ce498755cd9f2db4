#pragma once
// What the window code and the update run share of the host: the component's texts and the
// "GlobalUI" service. Only the toolkit's base library: the module links this part of ui/ alone.

#include <cstdint>
#include <string>

#include <wx/string.h>

namespace zko {
class GlobalUI;
}

// Text `id` of the component's resources; empty when the host has no resources for it.
wxString componentText(const std::string& componentName, int32_t id);
// The host's "GlobalUI" service as the host gives it (null passed on).
zko::GlobalUI* globalUI();
