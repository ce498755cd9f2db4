#include "testing/testhost/event_loop.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

#include <chrono>
#include <memory>

namespace testhost {

namespace {

// One loop for the whole program, as a host has: worker threads that queue events wake the
// active loop up, and a loop destroyed after each call could be woken up while it goes. It is
// made before any test starts a thread, so every thread that wakes it sees it whole.
wxEventLoopBase* g_loop = nullptr;

}  // namespace

void makeEventLoop() {
    if (!g_loop)
        g_loop = wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop();
}

void releaseEventLoop() {
    delete g_loop;
    g_loop = nullptr;
}

bool runLoopUntil(const std::function<bool()>& done, int timeoutMs) {
    makeEventLoop();
    wxEventLoopBase* loop = g_loop;
    wxEventLoopActivator activate(loop);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop->DispatchTimeout(10);
    }
}

void runLoopFor(int milliseconds) {
    runLoopUntil([] { return false; }, milliseconds);
}

}  // namespace testhost
