#include "ui/update_ui.h"

#include <wx/app.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

#include "host/host_interfaces.h"
#include "host/invoke.h"
#include "ui/skin_files.h"
#include "ui/update_frame.h"
#include "ui/window_watch.h"
#include "zko/strings.h"

namespace {

// The status line of an artifact report: the shortened name, two spaces, text `id`.
wxString artifactLine(const std::string& name, int32_t id) {
    return zko::toUnicode(zko::limitStringSize(name, 40)) + wxT("  ") +
           componentText(zkui::kComponentName, id);
}

wxString componentLine(const wxString& name, int32_t id) {
    return name + wxT("  ") + componentText(zkui::kComponentName, id);
}

}  // namespace

UpdateUI::UpdateUI(UpdateJob* owner, const RunControl& runControl)
    : job(owner), frame(nullptr), control(runControl) {
    // A failed load is reported by the toolkit; the frame reports the missing layout when built.
    // An empty path is not handed on: the store would read every file of the current directory.
    const wxString layout = zkui::resourcePath("update.xrc");
    if (!layout.empty() && wxXmlResource::Get()->Load(layout))
        layout_ = layout;
}

UpdateUI::~UpdateUI() {
    deleteWindow();
    for (wxWeakRef<wxWindow>& closing : closing_) {
        wxWindow* window = closing.get();
        if (!window)
            continue;
        wxPendingDelete.DeleteObject(window);
        delete window;
    }
    closing_.clear();
    // The host's store keeps a record per load: the layout goes with the window holder that
    // loaded it, or a host that loads the module again and again would gather copies.
    if (!layout_.empty())
        wxXmlResource::Get()->Unload(layout_);
}

void UpdateUI::destroyLater(ZKUpdateFrame* closing) {
    // Frames the toolkit has deleted meanwhile are forgotten.
    closing_.erase(std::remove_if(closing_.begin(), closing_.end(),
                                  [](const wxWeakRef<wxWindow>& w) { return !w; }),
                   closing_.end());
    closing_.emplace_back(closing);
    closing->Destroy();
}

void UpdateUI::showWindow() {
    if (frame) {
        watch_.reset();
        destroyLater(frame);
        frame = nullptr;
    }
    // A host without the GUI toolkit running (a console application) can show no window; the run
    // goes on without one, and its reports are dropped. (The module makes no UpdateUI then.)
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app || !app->IsGUI())
        return;
    frame = new ZKUpdateFrame(nullptr);
    frame->setJob(job, &control);
    frame->Show();
    watch_ =
        std::make_unique<zkui::WindowDestroyWatch>(frame, [this] { onDestroyedFromOutside(); });
}

void UpdateUI::closeWindow() {
    if (!frame)
        return;
    watch_.reset();
    destroyLater(frame);
    frame = nullptr;
}

void UpdateUI::deleteWindow() {
    if (!frame)
        return;
    watch_.reset();
    delete frame;
    frame = nullptr;
}

void UpdateUI::onDestroyedFromOutside() {
    deleteWindow();
    if (job)
        control.cancel(job);
}

void UpdateUI::report(const wxString& text) {
    auto* bus = static_cast<zko::EventBus*>(invoke(zko::kEventBusId));
    if (bus)
        bus->enter();
    frame->setProgress(job ? control.progressPercent(job) : 0, text);
    if (bus)
        bus->leave();
}

void UpdateUI::refreshProgress() {
    if (frame)
        report(wxString());
}

void UpdateUI::reportArtifactDownloaded(const std::string& name) {
    if (frame)
        report(artifactLine(name, 1));
}

void UpdateUI::reportArtifactDownloadFailed(const std::string& name) {
    if (frame)
        report(artifactLine(name, 2));
}

void UpdateUI::reportArtifactExtracted(const std::string& name) {
    if (frame)
        report(artifactLine(name, 3));
}

void UpdateUI::reportArtifactExtractFailed(const std::string& name) {
    if (frame)
        report(artifactLine(name, 4));
}

void UpdateUI::reportComponentUpdated(const wxString& name) {
    if (frame)
        report(componentLine(name, 5));
}

void UpdateUI::reportComponentFailed(const wxString& name) {
    if (frame)
        report(componentLine(name, 6));
}

namespace zkui {

UpdateWindow* makeUpdateUI(UpdateJob* job, const RunControl* control) {
    if (!control || !control->cancel || !control->progressPercent)
        return nullptr;
    return new UpdateUI(job, *control);
}

}  // namespace zkui
