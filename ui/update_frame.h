#pragma once

#include <chrono>
#include <cstdint>

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/string.h>

#include "update/update_window.h"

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
    void setJob(UpdateJob* job, const RunControl* control = nullptr);
    // Stores the percentage and status text in the panel and repaints it before returning,
    // unless this frame painted that way less than `paintInterval` ago: then the toolkit paints
    // the latest state when its loop is next free (a burst of reports paints once).
    void setProgress(int32_t percent, const wxString& text);

    // The shortest time between two paints made by setProgress itself (50 ms; tests change it).
    static std::chrono::steady_clock::duration paintInterval;

    wxPoint dragOffset;
    wxBitmap background;
    ZKUpdatePanel* panel;  // owned by the window tree; null when the layout has none

private:
    void loadLayout();
    std::chrono::steady_clock::time_point lastPaint_{};
    void applyShape();

    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnLeftUp(wxCloseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void releaseCapture();

    wxDECLARE_CLASS(ZKUpdateFrame);
    wxDECLARE_EVENT_TABLE();
};
