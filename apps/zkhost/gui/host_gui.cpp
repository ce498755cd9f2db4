// zkhost's GUI part: the GUI toolkit application, the question whether the display opens, the
// handlers plug-ins rely on and the update window's Cancel.

#include "apps/zkhost/gui/host_gui.h"

#ifdef _WIN32
#include "platform/shell_open.h"
#endif

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/toplevel.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <cstdlib>

#include "apps/zkhost/gui/display_probe.h"
#include "apps/zkhost/kept_loop.h"

#ifdef _WIN32
#define ZK_HOST_GUI_EXPORT extern "C" __declspec(dllexport)
#else
#define ZK_HOST_GUI_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using GuiApp = zkhost::KeptLoopApp<wxApp>;

int start(int* argc, char** argv, zkhost::KeptLoop** loop) {
    zkhost::DisplayProbe probe;
    if (!probe.opens())
        return zkhost::kGuiNoDisplay;
        // The window paints with cairo and never uses OpenGL; without this GTK loads Mesa to pick
        // its visuals (about 55 MB resident and 60 ms here). A user's setting is kept.
#ifndef _WIN32
    ::setenv("GDK_GL", "disable", 0);
#endif
    auto* app = new GuiApp;
    wxAppConsole::SetInstance(app);
    if (!wxEntryStart(*argc, argv) || !app->CallOnInit())
        return zkhost::kGuiToolkitFailed;
    *loop = app;
    return zkhost::kGuiStarted;
}

void initHandlers() {
    wxXmlResource::Get()->InitAllHandlers();
    wxInitAllImageHandlers();
}

// The button event of the id the layout gives Cancel, sent to the window's panel.
bool pressCancel() {
    const int panelId = wxXmlResource::GetXRCID("ID_UPDATE_PANEL");
    for (wxWindow* top : wxTopLevelWindows) {
        if (top->IsBeingDeleted())
            continue;
        wxWindow* panel = top->FindWindow(panelId);
        if (!panel)
            continue;
        wxCommandEvent click(wxEVT_BUTTON, wxXmlResource::GetXRCID("ID_UPDATE_CANCEL"));
        click.SetEventObject(panel);
        panel->GetEventHandler()->ProcessEvent(click);
        return true;
    }
    return false;
}

bool openUrl(const char* url) {
#ifdef _WIN32
    // The shell's open, as Explorer opens an address (the toolkit's own is not used: it reports
    // a failure in a dialog of its own).
    std::string why;
    return zkplatform::openWithShell(url, std::string(), why);
#else
    return wxLaunchDefaultBrowser(wxString::FromUTF8(url));
#endif
}

const zkhost::HostGui kTable = {
    sizeof(zkhost::HostGui), zkhost::kHostGuiVersion, start, initHandlers, pressCancel, openUrl};

}  // namespace

ZK_HOST_GUI_EXPORT const zkhost::HostGui* zkhostGui() {
    return &kTable;
}
