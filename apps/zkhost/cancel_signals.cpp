/*
 * Carries a signal's number from the asynchronous handler to ordinary code through one
 * process-wide pipe. installCancelSignals creates the pipe, CancelSignalWatch adds its read end to
 * the event loop, and drain passes each byte to the callback. The pipe has to exist before a watch
 * is built, or the watch gets no source and reports nothing.
 */
#include "apps/zkhost/cancel_signals.h"

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zkhost {

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_received = 0;

extern "C" void onCancelSignal(int number) {
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    if (g_received == 0)
        g_received = number;
    const unsigned char byte = static_cast<unsigned char>(number);
    const ssize_t written = ::write(g_pipe[1], &byte, 1);
    static_cast<void>(written);  // a full pipe holds signals enough
    errno = saved;
}

}  // namespace

class CancelSignalWatch::Handler : public wxEventLoopSourceHandler {
public:
    explicit Handler(CancelSignalWatch* watch) : watch_(watch) {}
    void OnReadWaiting() override { watch_->drain(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    CancelSignalWatch* watch_;
};

bool installCancelSignals() {
    if (g_pipe[0] >= 0)
        return true;
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and drain stops once the
    // pipe is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onCancelSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: the signal may land on any thread, whose reads and writes go on.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    bool ok = true;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        ok = ::sigaction(number, &action, nullptr) == 0 && ok;
    return ok;
}

CancelSignalWatch::CancelSignalWatch(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)), handler_(std::make_unique<Handler>(this)) {
    if (g_pipe[0] >= 0)
        source_ = wxEventLoopBase::AddSourceForFD(g_pipe[0], handler_.get(), wxEVENT_SOURCE_INPUT);
}

CancelSignalWatch::~CancelSignalWatch() {
    // The source goes first, since it was given a pointer to handler_, which is destroyed after
    // this body.
    delete source_;
}

void CancelSignalWatch::drain() {
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) {
        if (onSignal_)
            onSignal_(byte);
    }
}

int signalReceived() {
    return g_received;
}

const char* signalName(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace zkhost
