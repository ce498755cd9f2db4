/*
 * Runs the toolkit's event loop for one wait, while one timer looks for a stall and another
 * redraws the progress line. A stall, a cancel signal or endWait, called from an event listener,
 * ends it through ExitMainLoop. setToolkit must come before run, which uses the kept loop
 * unchecked.
 */
#include "apps/zkhost/host_loop.h"

#include <wx/app.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>

#include "apps/zkhost/cancel_signals.h"
#include "apps/zkhost/fetch_progress.h"
#include "apps/zkhost/gui/host_gui.h"
#include "apps/zkhost/run_activity.h"
#include "zko/log.h"

namespace zkhost {

wxAppConsole* app() {
    return wxAppConsole::GetInstance();
}

void endWait() {
    if (app())
        app()->ExitMainLoop();
}

void HostLoop::setToolkit(KeptLoop* keptLoop, const HostGui* gui) {
    keptLoop_ = keptLoop;
    gui_ = gui;
}

void HostLoop::eraseProgress() {
    if (progress_)
        progress_->erase();
}

void HostLoop::run(int timeoutSeconds, bool* timedOut) {
    const auto limit = std::chrono::seconds(timeoutSeconds);
    auto lastProgress = std::chrono::steady_clock::now();
    if (activity_)
        activity_->progressed();  // counted from the start of this wait
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [this, timedOut, &lastProgress, limit](wxTimerEvent&) {
        if (watch_)
            watch_();
        const auto now = std::chrono::steady_clock::now();
        if (activity_ && activity_->progressed())
            lastProgress = now;
        // The limit measures a stall, not the whole wait: with 60 seconds, progress last seen at
        // second 50 lets the wait run to about second 110.
        if (now - lastProgress < limit)
            return;
        if (timedOut)
            *timedOut = true;
        app()->ExitMainLoop();
    });
    timer.Start(250);
    wxTimer redraw;
    if (progress_ && progress_->enabled()) {
        redraw.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { progress_->tick(); });
        redraw.Start(200);
    }
    keptLoop_->runKeptLoop();
    // Stopped before the erase, so that no later tick draws the line again.
    redraw.Stop();
    timer.Stop();
    eraseProgress();
}

void HostLoop::onCancelSignal(int number) {
    // The first signal wins; the number is never reset, so it can still be read after the wait.
    if (cancelSignal_)
        return;
    cancelSignal_ = number;
    zko::logLine(5, "Cancelled by ", signalName(number));
    std::fprintf(stderr, "zkhost: %s: cancelled\n", signalName(number));
    if (gui_)
        gui_->pressCancel();
    app()->ExitMainLoop();
}

}  // namespace zkhost
