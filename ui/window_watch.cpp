#include "ui/window_watch.h"

#include <wx/window.h>

#if defined(__WXGTK__)
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#endif

namespace zkui {

#if defined(__WXGTK__)

namespace {

// A filter for every X event, before the toolkit translates it: a DestroyNotify of the watched
// window is seen while the toolkit still knows the window. Let through, it would make the toolkit
// destroy its widget under the window object (criticals from the frame clock and signal handlers
// of a widget without a window) and leave the object behind.
GdkFilterReturn filter(GdkXEvent* native, GdkEvent* /*event*/, gpointer data) {
    auto* watch = static_cast<WindowDestroyWatch*>(data);
    const XEvent* xevent = static_cast<const XEvent*>(native);
    if (xevent->type != DestroyNotify)
        return GDK_FILTER_CONTINUE;
    GtkWidget* widget = watch->window->GetHandle();
    GdkWindow* gdkWindow = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow) ||
        gdk_x11_window_get_xid(gdkWindow) != xevent->xdestroywindow.window)
        return GDK_FILTER_CONTINUE;
    // Deleting the window asks the X server to destroy what it has destroyed already: those
    // errors are expected, and ignored.
    GdkDisplay* display = gdk_window_get_display(gdkWindow);
    gdk_x11_display_error_trap_push(display);
    watch->fire();  // the watch may be gone after this
    gdk_display_sync(display);
    gdk_x11_display_error_trap_pop_ignored(display);
    return GDK_FILTER_REMOVE;
}

bool onX11() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
}

}  // namespace

// The X errors of the watched window are ignored for as long as it is watched. Between its
// destruction by another client and the toolkit's reading of that news, the toolkit goes on
// drawing into it and asking about it, and each of those requests fails; GDK ends the program at
// the first X error that nobody expects.
WindowDestroyWatch::WindowDestroyWatch(wxWindow* watched, std::function<void()> onDestroyed)
    : window(watched), onDestroyed_(std::move(onDestroyed)) {
    if (window && onX11()) {
        gdk_x11_display_error_trap_push(gdk_display_get_default());
        gdk_window_add_filter(nullptr, filter, this);
        watching_ = true;
    }
}

WindowDestroyWatch::~WindowDestroyWatch() {
    if (!watching_)
        return;
    gdk_window_remove_filter(nullptr, filter, this);
    // Errors of requests made so far may still be on their way: ignored as they arrive.
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
}

#else

WindowDestroyWatch::WindowDestroyWatch(wxWindow* watched, std::function<void()> onDestroyed)
    : window(watched), onDestroyed_(std::move(onDestroyed)) {}

WindowDestroyWatch::~WindowDestroyWatch() = default;

#endif

void WindowDestroyWatch::fire() {
    if (!onDestroyed_)
        return;
    // Taken out first: the callback may delete this watch.
    std::function<void()> call = std::move(onDestroyed_);
    onDestroyed_ = nullptr;
    call();
}

}  // namespace zkui
