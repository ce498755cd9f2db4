#pragma once

#include <cstdint>

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/string.h>

class UpdateJob;
class ZKUpdatePanel;

// The update window: a borderless frame built from the layout "ID_UPDATE_FRAME", sized and
// shaped by its background picture (its magenta pixels are cut out), centred on the screen, and
// moved by dragging it with the left button inside its 410 x 190 drag area. Close requests from
// the window system only release the mouse: the frame ends only through UpdateUI. GUI thread only.
class ZKUpdateFrame : public wxFrame {
public:
    explicit ZKUpdateFrame(wxWindow* parent);
    ~ZKUpdateFrame() override;

    // Hands the job to the panel; does nothing without a panel.
    void setJob(UpdateJob* job);
    // Stores the percentage and status text in the panel and repaints it before returning.
    void setProgress(int32_t percent, const wxString& text);

    wxPoint dragOffset;
    wxBitmap background;
    ZKUpdatePanel* panel;  // owned by the window tree; null when the layout has none

private:
    void loadLayout();
    void applyShape();

    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnLeftUp(wxCloseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void releaseCapture();

    wxDECLARE_CLASS(ZKUpdateFrame);
    wxDECLARE_EVENT_TABLE();
};
