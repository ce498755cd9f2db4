#pragma once
// The toolkit as a GUI application for the window tests, on the display of $DISPLAY or, when
// there is none, on a virtual X server the fixture starts and stops. What a test reads back comes
// from the X server: pixels of the screen, window geometry and mapping.
// Register it in a test file with
//   const ::testing::Environment* const kGui =
//       ::testing::AddGlobalTestEnvironment(new uitest::GuiEnvironment);

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wx/gdicmn.h>
#include <wx/log.h>

class wxWindow;

namespace uitest {

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    pid_t xvfb_ = 0;
};

// Runs the GUI event loop, idle time included (deferred deletions happen there), for `ms`.
void pump(int ms = 50);
// Runs the loop until `done` is true or `timeoutMs` has passed; returns whether it became true.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// 0xRRGGBB of one screen pixel, as the X server shows it.
uint32_t screenPixel(int x, int y);
inline uint32_t rgb(int r, int g, int b) {
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}
// The screen pixels of a rectangle, row by row.
std::vector<uint32_t> screenPixels(const wxRect& rect);

// The X window of a top-level window, and what the X server knows of it.
unsigned long xWindowOf(wxWindow* window);
struct XGeometry {
    bool viewable = false;
    wxRect rect;  // in root coordinates
};
XGeometry xGeometry(unsigned long xid);
// Mapped top-level windows whose name is `title`.
int viewableWindowsNamed(const std::string& title);
// Sends a window manager's close request (WM_PROTOCOLS / WM_DELETE_WINDOW).
void sendCloseRequest(unsigned long xid);

// Left-button input through the X server: press at `from`, move to `to` in steps, release.
void dragOnScreen(const wxPoint& from, const wxPoint& to);
void clickOnScreen(const wxPoint& at);
// Moves the pointer to the screen's top left corner, away from where the windows open, and waits
// until the X server has it there. A pointer left over a button by an earlier test would make a
// new window's button show its hover picture and repaint.
void parkPointer();

// Records the toolkit's log messages while it lives.
class ToolkitLogRecorder : public wxLog {
public:
    ToolkitLogRecorder();
    ~ToolkitLogRecorder() override;
    std::vector<std::string> messages;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* previous_;
};

}  // namespace uitest
