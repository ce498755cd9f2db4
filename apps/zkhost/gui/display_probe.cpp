#include "apps/zkhost/gui/display_probe.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace zkhost {

DisplayProbe::DisplayProbe() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
        opens_ = true;
        return;
    }
    display_ = XOpenDisplay(nullptr);
    opens_ = display_ != nullptr;
}

DisplayProbe::~DisplayProbe() {
    if (display_)
        XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace zkhost
