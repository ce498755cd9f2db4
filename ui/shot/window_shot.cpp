// zkwindowshot: waits for a mapped top-level window of the given name on the X display, waits a
// little longer, and saves what the screen shows of it as a PNG picture. Used by
// scripts/screenshot.sh to picture the update window in the middle of a run.
//
//   zkwindowshot NAME OUTPUT.png [WAIT_SECONDS] [DELAY_MS]
//
// Exit codes: 0 saved, 1 no such window within WAIT_SECONDS (default 60), 2 bad arguments or no
// display, 3 the picture could not be taken or saved.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <wx/image.h>
#include <wx/init.h>

namespace {

// Windows come and go while they are looked at; a request about one that has gone just fails.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// The first mapped child of the root whose name is `name`; 0 when there is none.
Window findWindow(Display* display, const std::string& name) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        XTextProperty text;
        if (XGetWMName(display, children[i], &text) && text.value) {
            if (name == reinterpret_cast<const char*>(text.value))
                found = children[i];
            XFree(text.value);
        }
    }
    if (children)
        XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: zkwindowshot NAME OUTPUT.png [WAIT_SECONDS] [DELAY_MS]\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::string output = argv[2];
    const int waitSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
    const int delayMs = argc > 4 ? std::atoi(argv[4]) : 0;

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "zkwindowshot: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignoreErrors);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    Window window = 0;
    while (!(window = findWindow(display, name))) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "zkwindowshot: no window \"%s\" appeared\n", name.c_str());
            XCloseDisplay(display);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

    int status = 3;
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child;
    if (XGetWindowAttributes(display, window, &attributes) &&
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
        // From the root, so that what lies outside the window's shape shows as the screen does.
        XImage* image = XGetImage(display, DefaultRootWindow(display), x, y,
                                  static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image) {
            wxInitializer toolkit;
            wxImage picture(attributes.width, attributes.height);
            for (int row = 0; row < attributes.height; ++row) {
                for (int col = 0; col < attributes.width; ++col) {
                    unsigned long pixel = XGetPixel(image, col, row);
                    picture.SetRGB(col, row, (pixel >> 16) & 0xff, (pixel >> 8) & 0xff,
                                   pixel & 0xff);
                }
            }
            XDestroyImage(image);
            wxImage::AddHandler(new wxPNGHandler);
            if (picture.SaveFile(wxString::FromUTF8(output.c_str()), wxBITMAP_TYPE_PNG))
                status = 0;
        }
    }
    if (status != 0)
        std::fprintf(stderr, "zkwindowshot: cannot save %s\n", output.c_str());
    XCloseDisplay(display);
    return status;
}
