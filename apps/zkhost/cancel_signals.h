#pragma once
// SIGINT, SIGTERM and SIGHUP cancel what zkhost waits for, as the update window's Cancel does.
// The handler only writes the signal's number into a pipe (write is async-signal-safe); the
// event loop watches the pipe's other end, so the signal is handled on the main thread, between
// two events. Each handler is reset by its first signal: a second one of the same kind ends
// zkhost at once.

#include <functional>
#include <memory>

class wxEventLoopSource;

namespace zkhost {

// Installs the three handlers. Call before the toolkit starts.
bool installCancelSignals();

// Watches the pipe from the event loop of the running toolkit (GUI or console); `onSignal` gets
// the number of each signal, on the main thread.
class CancelSignalWatch {
public:
    explicit CancelSignalWatch(std::function<void(int)> onSignal);
    ~CancelSignalWatch();
    CancelSignalWatch(const CancelSignalWatch&) = delete;
    CancelSignalWatch& operator=(const CancelSignalWatch&) = delete;

    // Reads the pipe and reports each signal (the event loop calls it when the pipe has data).
    void drain();

private:
    class Handler;
    std::function<void(int)> onSignal_;
    std::unique_ptr<Handler> handler_;
    wxEventLoopSource* source_ = nullptr;
};

// The first signal received, at once (before the event loop has read it), or 0.
int signalReceived();

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signalName(int number);

}  // namespace zkhost
