#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>
#include <wx/weakref.h>
#include <wx/window.h>

class UpdateJob;
class ZKUpdateFrame;
namespace zko {
class GlobalUI;
}
namespace zkplatform {
class WindowDestroyWatch;
}

// The holder of the update window on behalf of the update job. Built by the job's constructor
// (so during module load), it loads the window layout once and opens, closes and deletes one
// window per run. Every operation runs on the GUI thread. The progress reports do nothing, and
// call nothing of the host, while no window is open.
class UpdateUI {
public:
    explicit UpdateUI(UpdateJob* job);
    // Deletes the open window and every closed one the toolkit has not deleted yet.
    ~UpdateUI();
    UpdateUI(const UpdateUI&) = delete;
    UpdateUI& operator=(const UpdateUI&) = delete;

    // Opens a fresh window for the job; a window still open is destroyed first. Opens none when
    // the host runs the toolkit as a console application.
    void showWindow();
    // Asks the open window to destroy itself (the toolkit deletes it when idle) and forgets it.
    void closeWindow();
    // Deletes the open window at once and forgets it.
    void deleteWindow();

    // The progress reports of a run: each sets the status line and the overall percentage.
    void refreshProgress();
    void reportArtifactDownloaded(const std::string& name);
    void reportArtifactDownloadFailed(const std::string& name);
    void reportArtifactExtracted(const std::string& name);
    void reportArtifactExtractFailed(const std::string& name);
    void reportComponentUpdated(const wxString& name);
    void reportComponentFailed(const wxString& name);

    UpdateJob* job;
    ZKUpdateFrame* frame;

private:
    // Sets the open window's status line and the job's percentage inside the event bus bracket.
    void report(const wxString& text);
    // Asks the frame to destroy itself and remembers it until the toolkit has deleted it.
    void destroyLater(ZKUpdateFrame* closing);
    // The open window was destroyed by another program: it is deleted, and the run is cancelled
    // as by Exit.
    void onDestroyedFromOutside();

    // Watches the open window for its destruction by another program; set while `frame` is.
    std::unique_ptr<zkplatform::WindowDestroyWatch> watch_;

    // Frames asked to destroy themselves; the toolkit deletes them at its next idle time. The
    // destructor deletes those still there, so that no window of the module outlives it.
    std::vector<wxWeakRef<wxWindow>> closing_;

    // The layout file this holder loaded into the toolkit's resource store, unloaded with it.
    wxString layout_;
};

// Text `id` of the component's resources; empty when the host has no resources for it.
wxString componentText(const std::string& componentName, int32_t id);
// The host's "GlobalUI" service as the host gives it (null passed on).
zko::GlobalUI* globalUI();
