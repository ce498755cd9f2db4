/*
 * Composes the update window's face and turns clicks and mouse moves into calls on the job, the
 * host and the frame. The frame writes percent and statusText directly into the panel's fields;
 * they reach the screen only when a paint event runs OnPaint, which reads both afresh. initButtons
 * must run after the layout has created the child windows, because it looks the buttons up by
 * their resource ids.
 */
#include "ui/update_panel.h"

#include <wx/bmpbuttn.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/font.h>
#include <wx/xrc/xmlres.h>

#include "host/host_interfaces.h"
#include "ui/skin_files.h"
#include "ui/update_ui.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

// Painting constants, in panel coordinates.
constexpr int kStatusX = 16;
constexpr int kStatusY = 114;
// With a middle picture one pixel wide, 380 steps from x = 16 cover 16 to 395, so the right end
// piece at 395 overlaps the last step.
constexpr int kBarY = 132;
constexpr int kBarLeftX = 13;
constexpr int kBarFirstStepX = 16;
constexpr int kBarSteps = 380;
constexpr int kBarRightX = 395;

wxFont statusFont() {
    // A wxSize gives the font's size in pixels, not points, which keeps the text in proportion to
    // the bitmaps around it.
    return wxFont(wxSize(6, 12), wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL,
                  false, wxString::FromUTF8("\xe5\xae\x8b\xe4\xbd\x93"), wxFONTENCODING_DEFAULT);
}

// Null both when the id is absent and when the window found is of another class.
wxBitmapButton* findButton(wxWindow* parent, const char* name) {
    return dynamic_cast<wxBitmapButton*>(parent->FindWindow(wxXmlResource::GetXRCID(name)));
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(ZKUpdatePanel, wxPanel);

// Presses, releases and motions in it go on to the frame.
const wxRect ZKUpdatePanel::dragArea(0, 0, 410, 190);

// clang-format off
wxBEGIN_EVENT_TABLE(ZKUpdatePanel, wxPanel)
    EVT_PAINT(ZKUpdatePanel::OnPaint)
    EVT_ERASE_BACKGROUND(ZKUpdatePanel::OnEraseBackground)
    EVT_LEFT_DOWN(ZKUpdatePanel::OnMouse)
    EVT_LEFT_UP(ZKUpdatePanel::OnMouse)
    EVT_MOTION(ZKUpdatePanel::OnMouse)
    EVT_BUTTON(XRCID("ID_UPDATE_EXIT"), ZKUpdatePanel::OnExit)
    EVT_BUTTON(XRCID("ID_UPDATE_CANCEL"), ZKUpdatePanel::OnExit)
    EVT_BUTTON(XRCID("ID_UPDATE_HOMEPAGE"), ZKUpdatePanel::OnHomepage)
wxEND_EVENT_TABLE();
// clang-format on

ZKUpdatePanel::ZKUpdatePanel()
    : job(nullptr),
      control(nullptr),
      percent(0),
      exitButton(nullptr),
      cancelButton(nullptr),
      homepageButton(nullptr) {
    // The face is always painted whole: nothing clears the panel first.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    zkui::loadSkinBitmap("update_bak.bmp", &background);
    zkui::loadSkinBitmap("progress_left.bmp", &progressLeft);
    zkui::loadSkinBitmap("progress_right.bmp", &progressRight);
    zkui::loadSkinBitmap("progress_mid.bmp", &progressMid);
}

ZKUpdatePanel::~ZKUpdatePanel() = default;

// Only the pointers are kept, so both objects must outlive their use here; UpdateUI passes the
// address of its own member and deletes the frame in its destructor.
void ZKUpdatePanel::setJob(UpdateJob* newJob, const RunControl* newControl) {
    job = newJob;
    control = newControl;
}

void ZKUpdatePanel::initButtons() {
    exitButton = findButton(this, "ID_UPDATE_EXIT");
    cancelButton = findButton(this, "ID_UPDATE_CANCEL");
    homepageButton = findButton(this, "ID_UPDATE_HOMEPAGE");
    const std::pair<const char*, wxBitmapButton*> strips[] = {
        {"globalclose1.bmp", exitButton},
        {"update_cancel.bmp", cancelButton},
        {"update_homepage.bmp", homepageButton},
    };
    for (const auto& [file, button] : strips) {
        wxString path = zkui::resourcePath(file);
        if (path.empty())
            zko::logLine(1, "Cannot find ", file, "!");
        else
            skinButton(path, button);
    }
}

void ZKUpdatePanel::skinButton(const wxString& path, wxBitmapButton* button) {
    wxBitmap strip;
    if (!zkui::loadBmp(path, &strip)) {
        zko::logLine(1, "Cannot load ", path);
        return;
    }
    // Integer division: a strip 103 pixels wide gives four pictures of 25, and the last 3 columns
    // are unused. A strip narrower than 4 gives 0 and is refused below.
    const int w = strip.GetWidth() / 4;
    const int h = strip.GetHeight();
    if (!button || w <= 0)
        return;
    button->SetBitmapLabel(strip.GetSubBitmap(wxRect(0, 0, w, h)));
    button->SetBitmapCurrent(strip.GetSubBitmap(wxRect(w, 0, w, h)));
    button->SetBitmapPressed(strip.GetSubBitmap(wxRect(2 * w, 0, w, h)));
    button->SetBitmapDisabled(strip.GetSubBitmap(wxRect(3 * w, 0, w, h)));
}

void ZKUpdatePanel::OnPaint(wxPaintEvent& /*event*/) {
    // Must be constructed even when nothing is drawn: on Windows it validates the dirty region,
    // and without it paint events would keep coming.
    wxPaintDC dc(this);
    // Without a background there is nothing to compose on, and the final copy has no size.
    if (!background.IsOk())
        return;
    wxMemoryDC memory(&dc);
    // A copy of the picture, so that the panel's own background stays unchanged.
    wxBitmap face =
        background.GetSubBitmap(wxRect(0, 0, background.GetWidth(), background.GetHeight()));
    memory.SelectObject(face);
    memory.SetFont(statusFont());
    memory.SetTextForeground(wxColour(9, 9, 9));
    memory.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    memory.DrawText(statusText.empty() ? componentText(zkui::kComponentName, 11) : statusText,
                    kStatusX, kStatusY);

    // Rounded down: 50 percent gives 190 steps, 33 percent gives 125.
    const int steps = percent * kBarSteps / 100;
    if (progressLeft.IsOk())
        memory.DrawBitmap(progressLeft, kBarLeftX, kBarY, true);
    if (progressMid.IsOk()) {
        int x = kBarFirstStepX;
        for (int i = 0; i < steps; ++i) {
            memory.DrawBitmap(progressMid, x, kBarY, true);
            x += progressMid.GetWidth();
        }
    }
    if (percent == 100 && progressRight.IsOk())
        memory.DrawBitmap(progressRight, kBarRightX, kBarY, true);

    dc.Blit(0, 0, face.GetWidth(), face.GetHeight(), &memory, 0, 0, wxCOPY, true);
    // The bitmap is declared after the memory DC and so is destroyed first; it has to be
    // deselected before that.
    memory.SelectObject(wxNullBitmap);
}

// Handling the event without Skip() suppresses the default erase, which would flicker before each
// paint.
void ZKUpdatePanel::OnEraseBackground(wxEraseEvent& /*event*/) {}

void ZKUpdatePanel::OnMouse(wxMouseEvent& event) {
    // wxPostEvent queues a copy, so the frame handles it after this handler returns. Once the
    // frame has captured the mouse it receives motions and the release itself, even outside the
    // area.
    if (dragArea.Contains(event.GetPosition()) && GetParent())
        wxPostEvent(GetParent(), event);
    event.Skip();
}

void ZKUpdatePanel::OnExit(wxCommandEvent& /*event*/) {
    // Requests the cancel only; the window stays open until UpdateUI closes it.
    if (job && control)
        control->cancel(job);
}

void ZKUpdatePanel::OnHomepage(wxCommandEvent& /*event*/) {
    zko::GlobalUI* ui = globalUI();
    if (ui)
        ui->openWebPage(wxT("ZelkoraWeb"));
}
