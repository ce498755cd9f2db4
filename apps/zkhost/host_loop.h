#pragma once
// zkhost's waits: the kept event loop run until the service's outcome comes, the timeout passes
// without progress, or a cancel signal (SIGINT, SIGTERM, SIGHUP) arrives; the progress line
// redrawn meanwhile.

#include <functional>

#include "apps/zkhost/kept_loop.h"

class wxAppConsole;

namespace zkhost {

struct HostGui;
class FetchProgress;
class RunActivity;

// The running toolkit application, GUI or console (null before it starts).
wxAppConsole* app();

// Ends the running wait once the event being handled is done (nothing when no toolkit runs).
void endWait();

class HostLoop {
public:
    // What the toolkit started (toolkit_host.h): the kept loop, and the GUI part when the
    // window is shown (null for a console host).
    void setToolkit(KeptLoop* keptLoop, const HostGui* gui);
    const HostGui* gui() const { return gui_; }

    // What the update fetches, on a terminal (null for the other commands), and what the run
    // does, for the timeout (null outside a command's run).
    void setProgress(FetchProgress* progress) { progress_ = progress; }
    void setActivity(RunActivity* activity) { activity_ = activity; }
    // Called four times a second while a wait runs (the run's report is read then).
    void setWatch(std::function<void()> watch) { watch_ = std::move(watch); }

    // Erases the progress line before a line of output.
    void eraseProgress();

    // Runs the event loop until it is asked to end or `timeoutSeconds` have passed without
    // progress (then sets `timedOut`), redrawing the progress line meanwhile. Progress is looked
    // for four times a second (run_activity.h): a run that keeps downloading, unpacking or
    // logging is never ended, however long it takes.
    void run(int timeoutSeconds, bool* timedOut);

    // A cancel signal, on the main thread: the run is cancelled through the window's Cancel
    // when the window is open (the service posts the cancelled outcome); either way the wait
    // ends now, and unloading the plug-in stops what the check or the run still does.
    void onCancelSignal(int number);
    // The signal that cancelled the wait, 0 while none came.
    int cancelSignal() const { return cancelSignal_; }

private:
    KeptLoop* keptLoop_ = nullptr;
    const HostGui* gui_ = nullptr;
    FetchProgress* progress_ = nullptr;
    RunActivity* activity_ = nullptr;
    std::function<void()> watch_;
    int cancelSignal_ = 0;
};

}  // namespace zkhost
