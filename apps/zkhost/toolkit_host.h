#pragma once
// The toolkit zkhost runs on: the console host (zkhost's own console application), or the GUI
// host (zkhost's GUI part, apps/zkhost/gui, loaded for an update where a display is named).

#include <memory>
#include <string>

#include "apps/zkhost/kept_loop.h"

namespace zkplatform {
class LoadableLibrary;
}

namespace zkhost {

struct HostGui;

class ToolkitHost {
public:
    ToolkitHost();
    // Lets go of the GUI part without unloading it.
    ~ToolkitHost();
    ToolkitHost(const ToolkitHost&) = delete;
    ToolkitHost& operator=(const ToolkitHost&) = delete;

    // Starts the toolkit: the GUI part's when `withWindow` and a display is named and it can be
    // opened, else the console application; either way with its kept loop made. Returns -1 to
    // go on, or the exit code.
    int start(bool withWindow, char* argv0);
    // Ends what start() began, once nothing can queue an event any more.
    void finish();

    KeptLoop* keptLoop() const { return keptLoop_; }
    // zkhost's GUI part, while it runs the toolkit (null for a console host).
    const HostGui* gui() const { return gui_; }

private:
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
    KeptLoop* keptLoop_ = nullptr;
    const HostGui* gui_ = nullptr;
    // The library of the GUI part once it is loaded. Never unloaded: the toolkit's GUI libraries
    // (GTK, Xlib) are not made to be unloaded, and keep what they allocated when they were
    // loaded.
    std::unique_ptr<zkplatform::LoadableLibrary> guiLibrary_;
};

}  // namespace zkhost
