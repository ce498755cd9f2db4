#include "platform/console_control.h"

#include <windows.h>

#include <atomic>

namespace zkplatform {

namespace {

std::atomic<void (*)(int)> g_onEvent{nullptr};
std::atomic<unsigned> g_seen{0};

int numberOf(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return kConsoleInterrupt;
        case CTRL_CLOSE_EVENT:
            return kConsoleHangUp;
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return kConsoleTerminate;
        default:
            return 0;
    }
}

BOOL WINAPI onConsoleControl(DWORD type) {
    const int number = numberOf(type);
    void (*onEvent)(int) = g_onEvent.load();
    if (number == 0 || !onEvent)
        return FALSE;
    const unsigned bit = 1u << number;
    if (g_seen.fetch_or(bit) & bit)
        return FALSE;  // the second of its kind: the system's handler ends the process
    onEvent(number);
    return TRUE;
}

}  // namespace

bool installConsoleControlHandler(void (*onEvent)(int number)) {
    g_onEvent = onEvent;
    return ::SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
}

}  // namespace zkplatform
