#pragma once
// Windows only: the console's control events (Ctrl-C, Ctrl-Break, the console window closed, the
// user logging off, the system shutting down), the Windows counterpart of SIGINT, SIGTERM and
// SIGHUP.

#ifdef _WIN32

namespace zkplatform {

// The signal number an event stands for: Ctrl-C and Ctrl-Break 2 (SIGINT), the console closed 1
// (SIGHUP), log-off and shutdown 15 (SIGTERM).
constexpr int kConsoleInterrupt = 2;
constexpr int kConsoleHangUp = 1;
constexpr int kConsoleTerminate = 15;

// Installs the handler: `onEvent` gets the signal number of each event, on the thread the system
// makes for it (not the main thread: it may only record the event and queue work). The first
// event of each kind is handled; a second one of the same kind is left to the system's handler,
// which ends the process at once. False when the handler cannot be installed.
bool installConsoleControlHandler(void (*onEvent)(int number));

}  // namespace zkplatform

#endif  // _WIN32
