#pragma once
// zkhost's GUI part, a library of its own (libzkhostgui.so) that zkhost loads only for an update
// where a display is named: the other commands never map the GUI toolkit. The library exports one
// C function, kHostGuiEntry, that returns the table below.

#include <cstdint>

namespace zkhost {

class KeptLoop;

// The table's layout; a library of another layout is not used.
constexpr uint32_t kHostGuiVersion = 1;

// What start() found.
enum HostGuiStart : int {
    kGuiStarted = 0,        // the GUI toolkit runs
    kGuiNoDisplay = 1,      // the display does not open: nothing was started
    kGuiToolkitFailed = 2,  // the display opens, but the toolkit could not be initialised
};

extern "C" {

struct HostGui {
    uint32_t size;     // sizeof(HostGui) in the library
    uint32_t version;  // kHostGuiVersion in the library
    // Asks whether the display opens (X11: with a connection of the library's own, held until
    // the toolkit has its own), then starts the GUI toolkit application with its kept loop
    // (GDK_GL=disable unless it is set). *loop is the application's kept loop once started.
    int (*start)(int* argc, char** argv, KeptLoop** loop);
    // What plug-ins rely on in the GUI case, before they are loaded: the XRC store with every
    // standard handler, every image handler.
    void (*initHandlers)();
    // Presses the update window's Cancel as a user presses it; false when no update window is
    // open.
    bool (*pressCancel)();
    // Opens `url` (UTF-8) in the user's browser; false when it cannot be opened.
    bool (*openUrl)(const char* url);
};

typedef const HostGui* (*HostGuiEntry)();

}  // extern "C"

constexpr const char* kHostGuiEntry = "zkhostGui";

}  // namespace zkhost
