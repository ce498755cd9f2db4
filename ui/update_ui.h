#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include "ui/component_text.h"
#include "update/update_window.h"

class UpdateJob;
class ZKUpdateFrame;
namespace zkui {
class WindowDestroyWatch;
}

// The holder of the update window on behalf of the update job. Built by the job's constructor
// (so during module load), it loads the window layout once and opens, closes and deletes one
// window per run. Every operation runs on the GUI thread. The progress reports do nothing, and
// call nothing of the host, while no window is open.
class UpdateUI final : public UpdateWindow {
public:
    UpdateUI(UpdateJob* job, const RunControl& control);
    // Deletes the open window and every closed one the toolkit has not deleted yet.
    ~UpdateUI() override;
    UpdateUI(const UpdateUI&) = delete;
    UpdateUI& operator=(const UpdateUI&) = delete;

    // Opens a fresh window for the job; a window still open is destroyed first. Opens none when
    // the host runs the toolkit as a console application.
    void showWindow() override;
    // Asks the open window to destroy itself (the toolkit deletes it when idle) and forgets it.
    void closeWindow() override;
    // Deletes the open window at once and forgets it.
    void deleteWindow() override;

    // The progress reports of a run: each sets the status line and the overall percentage.
    void refreshProgress() override;
    void reportArtifactDownloaded(const std::string& name) override;
    void reportArtifactDownloadFailed(const std::string& name) override;
    void reportArtifactExtracted(const std::string& name) override;
    void reportArtifactExtractFailed(const std::string& name) override;
    void reportComponentUpdated(const wxString& name) override;
    void reportComponentFailed(const wxString& name) override;

    UpdateJob* job;
    ZKUpdateFrame* frame;
    // What the window's buttons and bar ask of the job.
    RunControl control;

private:
    // Sets the open window's status line and the job's percentage inside the event bus bracket.
    void report(const wxString& text);
    // Asks the frame to destroy itself and remembers it until the toolkit has deleted it.
    void destroyLater(ZKUpdateFrame* closing);
    // The open window was destroyed by another program: it is deleted, and the run is cancelled
    // as by Exit.
    void onDestroyedFromOutside();

    // Watches the open window for its destruction by another program; set while `frame` is.
    std::unique_ptr<zkui::WindowDestroyWatch> watch_;

    // Frames asked to destroy themselves; the toolkit deletes them at its next idle time. The
    // destructor deletes those still there, so that no window of the module outlives it.
    std::vector<wxWeakRef<wxWindow>> closing_;

    // The layout file this holder loaded into the toolkit's resource store, unloaded with it.
    wxString layout_;
};

namespace zkui {
// A new window holder for `job` (the window library's entry, and what a program that links the
// window in hands to useLinkedUpdateWindow()); null without `control`.
UpdateWindow* makeUpdateUI(UpdateJob* job, const RunControl* control);
}  // namespace zkui
