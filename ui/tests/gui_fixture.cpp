#include "ui/tests/gui_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/uiaction.h>
#include <wx/window.h>
#include <wx/xrc/xmlres.h>

#include "ui/update_ui.h"

namespace uitest {

namespace {

Display* g_display = nullptr;

// Starts Xvfb on a free display; returns its pid and sets DISPLAY.
pid_t startXvfb() {
    // Xvfb picks a free display itself and writes its number to this pipe once it is ready, so
    // reading the number is also the wait for the server to start.
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Ends the server when the test process dies without reaching TearDown.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent's copy of the write end has to go before the read: with it open, a failed exec
    // would never show as end of file.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

// A failed toolkit assertion would open a modal dialog and hang the test: it fails the test.
void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE() << "toolkit assertion at " << file << ":" << line << " in " << func << ": "
                  << cond << " " << msg;
}

// Waits until the server has handled what this connection sent. Drawing still buffered in the
// toolkit's own connection is not flushed by it.
void sync() {
    XSync(g_display, False);
}

}  // namespace

void GuiEnvironment::SetUp() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        xvfb_ = startXvfb();
        ASSERT_NE(xvfb_, 0) << "cannot start Xvfb";
    }
    setenv("GDK_BACKEND", "x11", 1);
    wxSetAssertHandler(failOnAssert);
    wxApp::SetInstance(new wxApp);
    static int argc = 1;
    static char name[] = "update_window_test";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "cannot initialise the toolkit";
    ASSERT_TRUE(wxTheApp->CallOnInit());
    // Toolkit messages go to standard error, not into modal dialogs.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    // What a host provides before it loads the module.
    wxXmlResource::Get()->InitAllHandlers();
    wxInitAllImageHandlers();
    // The window is linked into this program: the jobs take it instead of loading the library.
    useLinkedUpdateWindow(&zkui::makeUpdateUI);
    g_display = XOpenDisplay(nullptr);
    ASSERT_NE(g_display, nullptr);
}

void GuiEnvironment::TearDown() {
    useLinkedUpdateWindow(nullptr);
    if (g_display)
        XCloseDisplay(g_display);
    g_display = nullptr;
    wxTheApp->OnExit();
    wxEntryCleanup();
    if (xvfb_) {
        kill(xvfb_, SIGTERM);
        waitpid(xvfb_, nullptr, 0);
    }
}

void pump(int ms) {
    pumpUntil([] { return false; }, ms);
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    // No main loop is running, so one is made here and activated for the length of the call. The
    // activator is declared second and therefore goes first, while the loop still exists.
    std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
    wxEventLoopActivator activate(loop.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        while (loop->Pending())
            loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        // Tested before the deadline, so a timeout of 0 still gets one full round of events and
        // idle work, and a condition met in the last round counts as met.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Waiting at most 5 ms keeps `done` polled even when the change it looks for sends the
        // toolkit no event.
        loop->DispatchTimeout(5);
    }
}

std::vector<uint32_t> screenPixels(const wxRect& rect) {
    sync();
    std::vector<uint32_t> out;
    XImage* image = XGetImage(g_display, DefaultRootWindow(g_display), rect.x, rect.y,
                              static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height),
                              AllPlanes, ZPixmap);
    if (!image)
        return out;
    // Row by row, so pixel (x, y) is at y * width + x: in a rectangle 3 wide, (2, 1) is element 5.
    for (int y = 0; y < rect.height; ++y)
        for (int x = 0; x < rect.width; ++x)
            out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    XDestroyImage(image);
    return out;
}

uint32_t screenPixel(int x, int y) {
    std::vector<uint32_t> p = screenPixels(wxRect(x, y, 1, 1));
    // The failure value has its top byte set, which a pixel masked to 24 bits cannot have, so it
    // equals no colour.
    return p.empty() ? 0xff000000u : p[0];
}

unsigned long xWindowOf(wxWindow* window) {
    using GetWindow = void* (*)(void*);
    using GetXid = unsigned long (*)(void*);
    // Both functions are looked up by name among the libraries already loaded, which spares the
    // tests the GTK headers.
    static auto getWindow =
        reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static auto getXid = reinterpret_cast<GetXid>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (!window || !getWindow || !getXid)
        return 0;
    void* gdkWindow = getWindow(window->GetHandle());
    return gdkWindow ? getXid(gdkWindow) : 0;
}

XGeometry xGeometry(unsigned long xid) {
    XGeometry g;
    if (!xid)
        return g;
    sync();
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(g_display, xid, &attributes))
        return g;
    int x = 0, y = 0;
    Window child;
    // Attributes give a position relative to the parent window; translating the window's own (0,
    // 0) gives root coordinates under any parent.
    XTranslateCoordinates(g_display, xid, DefaultRootWindow(g_display), 0, 0, &x, &y, &child);
    g.viewable = attributes.map_state == IsViewable;
    g.rect = wxRect(x, y, attributes.width, attributes.height);
    return g;
}

int viewableWindowsNamed(const std::string& title) {
    sync();
    // Takes in direct children of the root only; a window that a window manager has put inside a
    // frame of its own is not counted.
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(g_display, DefaultRootWindow(g_display), &root, &parent, &children, &count))
        return 0;
    int found = 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(g_display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        XTextProperty name;
        if (XGetWMName(g_display, children[i], &name) && name.value) {
            if (title == reinterpret_cast<const char*>(name.value))
                ++found;
            XFree(name.value);
        }
    }
    if (children)
        XFree(children);
    return found;
}

void sendCloseRequest(unsigned long xid) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(g_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(g_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(g_display, xid, False, NoEventMask, &event);
    sync();
}

void dragOnScreen(const wxPoint& from, const wxPoint& to) {
    wxUIActionSimulator sim;
    sim.MouseMove(from);
    pump(30);
    sim.MouseDown();
    pump(60);
    const int steps = 5;
    for (int i = 1; i <= steps; ++i) {
        // Each point is computed from `from`, so rounding does not add up and the last step lands
        // exactly on `to`: a distance of 37 gives 7, 14, 22, 29, 37.
        sim.MouseMove(from + wxPoint((to.x - from.x) * i / steps, (to.y - from.y) * i / steps));
        pump(30);
    }
    sim.MouseUp();
    pump(60);
}

void clickOnScreen(const wxPoint& at) {
    wxUIActionSimulator sim;
    sim.MouseMove(at);
    pump(30);
    sim.MouseDown();
    pump(30);
    sim.MouseUp();
    pump(60);
}

void parkPointer() {
    wxUIActionSimulator sim;
    sim.MouseMove(wxPoint(0, 0));
    pumpUntil([] {
        Window root = 0, child = 0;
        int rootX = -1, rootY = -1, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(g_display, DefaultRootWindow(g_display), &root, &child, &rootX, &rootY, &x,
                      &y, &mask);
        return rootX == 0 && rootY == 0;
    });
    // The leave events of what the pointer was over are handled before the test goes on.
    pump(30);
}

// Setting a target returns the one it replaces, which the destructor puts back; recorders that
// overlap must therefore end in reverse order.
ToolkitLogRecorder::ToolkitLogRecorder() : previous_(wxLog::SetActiveTarget(this)) {}

ToolkitLogRecorder::~ToolkitLogRecorder() {
    wxLog::SetActiveTarget(previous_);
}

void ToolkitLogRecorder::DoLogRecord(wxLogLevel /*level*/, const wxString& msg,
                                     const wxLogRecordInfo& /*info*/) {
    messages.push_back(msg.ToStdString(wxConvUTF8));
}

}  // namespace uitest
