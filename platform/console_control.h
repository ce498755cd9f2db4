#pragma once
// Windows only: the console's control events (Ctrl-C, Ctrl-Break, the console window closed, the
// user logging off, the system shutting down), the Windows counterpart of SIGINT, SIGTERM and
// SIGHUP.

#ifdef _WIN32

#include <string>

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

// The width in columns of the console that descriptor `fd` writes to; 0 when it writes to none.
int consoleColumns(int fd);

// Shows `prompt` on the console and reads one line from it with its echo off (a password). False
// when there is no console or it ends before a line end.
bool readConsoleLineWithoutEcho(const char* prompt, std::string& answer);

}  // namespace zkplatform

#endif  // _WIN32
