#pragma once
// The update window as the update run sees it. The window itself (ui/, the toolkit's GUI
// libraries) is a library of its own that the module loads when the host runs the GUI toolkit,
// so that a host without a window (a console host: a check, a run without a display) never maps
// those libraries. See docs/internals/ui.md.

#include <memory>
#include <string>

#include <wx/string.h>

class UpdateJob;

// The window holder of an update job: opens and closes one window per run and shows the run's
// progress reports. Every operation runs on the GUI thread; without an open window the reports
// do nothing.
class UpdateWindow {
public:
    virtual ~UpdateWindow() = default;

    // Opens a fresh window for the job (a window still open is destroyed first).
    virtual void showWindow() = 0;
    // Asks the open window to destroy itself and forgets it.
    virtual void closeWindow() = 0;
    // Deletes the open window at once and forgets it.
    virtual void deleteWindow() = 0;

    virtual void refreshProgress() = 0;
    virtual void reportArtifactDownloaded(const std::string& name) = 0;
    virtual void reportArtifactDownloadFailed(const std::string& name) = 0;
    virtual void reportArtifactExtracted(const std::string& name) = 0;
    virtual void reportArtifactExtractFailed(const std::string& name) = 0;
    virtual void reportComponentUpdated(const wxString& name) = 0;
    virtual void reportComponentFailed(const wxString& name) = 0;
};

// What the window asks of the run it shows (its buttons cancel it, its bar shows its percentage):
// plain functions, so that the window library needs nothing of the module's code.
struct RunControl {
    void (*cancel)(UpdateJob* job);
    int (*progressPercent)(const UpdateJob* job);
};

// The entry of the window library: the window holder of `job`, which the caller deletes (before
// the library is unloaded). The library exports it as kUpdateWindowEntry.
using UpdateWindowEntry = UpdateWindow* (*)(UpdateJob* job, const RunControl* control);
constexpr const char kUpdateWindowEntry[] = "zkMakeUpdateWindow";
// The window library, in the directory named after the module next to the module's file.
extern const char kUpdateWindowLibrary[];

// The window holder for `job`: when the host runs the GUI toolkit, the window library's (loaded
// now; the holder unloads it when it goes), else, or when the library cannot be loaded (logged),
// one that shows nothing.
std::unique_ptr<UpdateWindow> makeUpdateWindow(UpdateJob* job);

// For a program that links the window in (the window tests): makeUpdateWindow() then takes
// `entry` instead of loading the library. Null restores the loading.
void useLinkedUpdateWindow(UpdateWindowEntry entry);
