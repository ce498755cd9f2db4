#pragma once

#include <cstdint>

#include <wx/bitmap.h>
#include <wx/gdicmn.h>
#include <wx/panel.h>
#include <wx/string.h>

#include "update/update_window.h"

class UpdateJob;
class wxBitmapButton;

// The panel that fills the update frame: it paints the window's face (background, status line,
// progress bar) off screen and puts it on the screen in one copy, holds the Exit, Cancel and
// Homepage buttons, and forwards left presses, releases and motions in the drag area to the frame.
// The layout loader creates it by class name as the subclass of "ID_UPDATE_PANEL". GUI thread only.
class ZKUpdatePanel : public wxPanel {
public:
    // Loads the four pictures of the face from the component's resources (missing or unreadable
    // ones are logged and left empty).
    ZKUpdatePanel();
    ~ZKUpdatePanel() override;

    // The run that Exit and Cancel cancel (through `control`); not owned. Null: the buttons do
    // nothing.
    void setJob(UpdateJob* job, const RunControl* control = nullptr);
    // Finds the three buttons of the layout and gives each its four pictures. A button missing
    // from the layout stays unset and is left out.
    void initButtons();
    // Cuts the picture strip at `path` into four pictures (normal, hover, pressed, disabled).
    void skinButton(const wxString& path, wxBitmapButton* button);

    // The drag area, in panel coordinates (the frame's client coordinates: the panel fills the
    // frame from its top left corner). A left press inside it starts a drag of the frame.
    static const wxRect dragArea;

    UpdateJob* job;
    const RunControl* control;  // how `job` is cancelled; set with it
    wxString statusText;        // empty: text 11 is shown
    int32_t percent;            // 0 to 100
    wxBitmapButton* exitButton;
    wxBitmapButton* cancelButton;
    wxBitmapButton* homepageButton;
    wxBitmap background;
    wxBitmap progressLeft;
    wxBitmap progressRight;
    wxBitmap progressMid;

private:
    void OnPaint(wxPaintEvent& event);
    void OnEraseBackground(wxEraseEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnExit(wxCommandEvent& event);
    void OnHomepage(wxCommandEvent& event);

    wxDECLARE_DYNAMIC_CLASS(ZKUpdatePanel);
    wxDECLARE_EVENT_TABLE();
};
