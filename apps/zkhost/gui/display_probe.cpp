#include "apps/zkhost/gui/display_probe.h"

#ifndef _WIN32
#include <X11/Xlib.h>
#endif

#include <cstdlib>

namespace zkhost {

DisplayProbe::DisplayProbe() {
#ifdef _WIN32
    // A Windows session always has its desktop.
    opens_ = true;
#else
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
        opens_ = true;
        return;
    }
    display_ = XOpenDisplay(nullptr);
    opens_ = display_ != nullptr;
#endif
}

DisplayProbe::~DisplayProbe() {
#ifndef _WIN32
    if (display_)
        XCloseDisplay(static_cast<Display*>(display_));
#endif
}

}  // namespace zkhost
