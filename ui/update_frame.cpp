#include "ui/update_frame.h"

#include <wx/log.h>
#include <wx/region.h>
#include <wx/xrc/xmlres.h>

#include "ui/skin_files.h"
#include "ui/update_panel.h"
#include "ui/update_ui.h"

namespace {

// The colour of the background picture that is not part of the window.
const wxColour kCutColour(255, 0, 255);

}  // namespace

wxIMPLEMENT_CLASS(ZKUpdateFrame, wxFrame);

std::chrono::steady_clock::duration ZKUpdateFrame::paintInterval = std::chrono::milliseconds(50);

// clang-format off
wxBEGIN_EVENT_TABLE(ZKUpdateFrame, wxFrame)
    EVT_LEFT_DOWN(ZKUpdateFrame::OnLeftDown)
    EVT_LEFT_UP(ZKUpdateFrame::OnLeftUp)
    EVT_MOTION(ZKUpdateFrame::OnMotion)
    EVT_CLOSE(ZKUpdateFrame::OnLeftUp)
wxEND_EVENT_TABLE();
// clang-format on

ZKUpdateFrame::ZKUpdateFrame(wxWindow* parent) : dragOffset(0, 0), panel(nullptr) {
    // The toolkit insists that a window holding the mouse handles the loss of it; a lost capture
    // simply ends the drag.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [](wxMouseCaptureLostEvent&) {});
    SetParent(parent);
    loadLayout();
    Centre(wxBOTH);
    if (zkui::loadSkinBitmap("update_bak.bmp", &background)) {
        SetSize(background.GetWidth(), background.GetHeight());
        applyShape();
    }
    SetTitle(componentText(zkui::kComponentName, 10));
}

ZKUpdateFrame::~ZKUpdateFrame() {
    releaseCapture();
}

void ZKUpdateFrame::loadLayout() {
    if (!wxXmlResource::Get()->LoadFrame(this, GetParent(), wxT("ID_UPDATE_FRAME"))) {
        wxLogError(wxT("Missing wxXmlResource::Get()->Load() in OnInit()?"));
        // Without the layout the frame still needs its native window: an empty borderless frame
        // that the background picture can still size and shape.
        Create(GetParent(), wxID_ANY, wxString(), wxDefaultPosition, wxSize(300, 100),
               wxBORDER_NONE | wxFRAME_SHAPED);
    }
    panel = dynamic_cast<ZKUpdatePanel*>(FindWindow(wxXmlResource::GetXRCID("ID_UPDATE_PANEL")));
    if (panel)
        panel->initButtons();
}

void ZKUpdateFrame::applyShape() {
    wxRegion region(background, kCutColour, 0);
    SetWindowStyleFlag(wxBORDER_NONE | wxFRAME_SHAPED);
    SetShape(region);
}

void ZKUpdateFrame::setJob(UpdateJob* job, const RunControl* control) {
    if (panel)
        panel->setJob(job, control);
}

void ZKUpdateFrame::setProgress(int32_t percent, const wxString& text) {
    if (!panel)
        return;
    panel->percent = percent;
    panel->statusText = text;
    panel->Refresh(false);
    // Every paint copies the face and draws the bar and text: at one paint per report it was
    // most of the main thread's time in a run of many small artifacts.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPaint_ >= paintInterval) {
        lastPaint_ = now;
        panel->Update();
    }
}

void ZKUpdateFrame::OnLeftDown(wxMouseEvent& event) {
    if (!ZKUpdatePanel::dragArea.Contains(event.GetPosition()))
        return;
    if (!HasCapture())
        CaptureMouse();
    dragOffset = ClientToScreen(event.GetPosition()) - GetPosition();
}

void ZKUpdateFrame::OnMotion(wxMouseEvent& event) {
    // Only a drag that started in the drag area (it holds the capture) moves the frame: a press
    // outside it that moves into the area must not.
    if (HasCapture() && event.Dragging() && event.LeftIsDown())
        Move(ClientToScreen(event.GetPosition()) - dragOffset);
}

void ZKUpdateFrame::OnLeftUp(wxMouseEvent& /*event*/) {
    releaseCapture();
}

void ZKUpdateFrame::OnLeftUp(wxCloseEvent& /*event*/) {
    releaseCapture();
}

void ZKUpdateFrame::releaseCapture() {
    if (HasCapture())
        ReleaseMouse();
}
