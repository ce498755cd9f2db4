#pragma once
// A top-level window's end at the hands of another program: on X11 any client may destroy any
// window (`xdotool windowclose`, a window manager that goes away with its frames). The toolkit
// does not expect it: its window object stays behind without its native window, prints the
// toolkit's criticals when it is deleted, and nothing tells its owner.

#include <functional>

class wxWindow;

namespace zkui {

// Watches `window` (shown, top-level) from construction to destruction. When the window system
// destroys the native window from outside, `onDestroyed` is called once, on the GUI thread,
// while the toolkit still holds its view of the window: it must delete the window before it
// returns (and may delete the watch). The window system's errors are ignored while a watch
// lives (on X11 every error of the process's display connection: the toolkit's requests about
// the vanished window fail until it learns of its end, and GDK ends the program at the first
// error that nobody expects). Does nothing where the toolkit does not run on X11 (no other program
// can destroy a window of this one there).
class WindowDestroyWatch {
public:
    WindowDestroyWatch(wxWindow* window, std::function<void()> onDestroyed);
    ~WindowDestroyWatch();
    WindowDestroyWatch(const WindowDestroyWatch&) = delete;
    WindowDestroyWatch& operator=(const WindowDestroyWatch&) = delete;

    // The native window's end, as the watch sees it: calls onDestroyed. For the filter.
    void fire();

    wxWindow* const window;

private:
    std::function<void()> onDestroyed_;
    bool watching_ = false;
};

}  // namespace zkui
