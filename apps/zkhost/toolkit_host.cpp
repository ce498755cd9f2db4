#include "apps/zkhost/toolkit_host.h"

#include <wx/app.h>
#include <wx/evtloop.h>

#include <cstdio>
#include <cstdlib>

#include "apps/zkhost/exit_codes.h"
#include "apps/zkhost/gui/host_gui.h"
#include "platform/loadable_library.h"
#include "zko/files.h"

namespace zkhost {

namespace {

// Whether the window system is there to be asked for (X11 or Wayland).
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

using ZkConsoleApp = KeptLoopApp<wxAppConsole>;

// zkhost's GUI part lives beside the framework library (the build tree's lib/, the installation's
// library directory). It is loaded by its full path there: a bare name would be looked up in the
// run path of whoever calls the loader, and a sanitizer's runtime that wraps dlopen has none.
#ifdef _WIN32
const char* const kHostGuiLibrary = "zkhostgui.dll";
#else
const char* const kHostGuiLibrary = "libzkhostgui.so";
#endif

std::string hostGuiPath() {
    const std::string directory =
        zkplatform::directoryOfCode(reinterpret_cast<const void*>(&zko::fileExists));
    return directory.empty() ? std::string(kHostGuiLibrary)
                             : zko::composeFullFileName(directory, kHostGuiLibrary);
}

// Loads zkhost's GUI part into `library`: its table, or null with the reason in `why`.
const HostGui* loadHostGui(zkplatform::LoadableLibrary& library, std::string* why) {
    if (!library.load(hostGuiPath())) {
        *why = library.error();
        return nullptr;
    }
    auto entry = reinterpret_cast<HostGuiEntry>(library.symbol(kHostGuiEntry));
    if (!entry) {
        *why = library.error();
        return nullptr;
    }
    const HostGui* gui = entry();
    if (!gui || gui->version != kHostGuiVersion || gui->size < sizeof(HostGui)) {
        *why = std::string(kHostGuiLibrary) + ": its table is of another version (" +
               std::to_string(gui ? gui->version : 0) + "; zkhost needs " +
               std::to_string(kHostGuiVersion) + ")";
        return nullptr;
    }
    return gui;
}

}  // namespace

ToolkitHost::ToolkitHost() = default;

ToolkitHost::~ToolkitHost() {
    if (guiLibrary_)
        guiLibrary_->keepLoaded();
}

int ToolkitHost::start(bool withWindow, char* argv0) {
    argv_[0] = argv0;
    if (withWindow && hasDisplay()) {
        guiLibrary_ = std::make_unique<zkplatform::LoadableLibrary>();
        std::string why;
        const HostGui* gui = loadHostGui(*guiLibrary_, &why);
        if (!gui) {
            std::fprintf(stderr,
                         "zkhost: cannot load the GUI part: %s; updating without the window\n",
                         why.c_str());
        } else {
            const int started = gui->start(&argc_, argv_, &keptLoop_);
            if (started == kGuiToolkitFailed) {
                std::fprintf(stderr, "zkhost: cannot initialise the GUI toolkit\n");
                return kExitToolkit;
            }
            if (started == kGuiNoDisplay)
                std::fprintf(stderr,
                             "zkhost: cannot open the display; updating without the window\n");
            else
                gui_ = gui;
        }
    }
    if (!gui_) {
        auto* console = new ZkConsoleApp;
        wxAppConsole::SetInstance(console);
        if (!wxEntryStart(argc_, argv_) || !wxAppConsole::GetInstance()->CallOnInit()) {
            std::fprintf(stderr, "zkhost: cannot initialise the toolkit\n");
            return kExitToolkit;
        }
        keptLoop_ = console;
    }
    keptLoop_->makeKeptLoop();
    return -1;
}

void ToolkitHost::finish() {
    keptLoop_->dropKeptLoop();
    wxAppConsole::GetInstance()->OnExit();
    wxEntryCleanup();
    keptLoop_ = nullptr;
    gui_ = nullptr;
}

}  // namespace zkhost
