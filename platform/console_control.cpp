#include "platform/console_control.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstring>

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

int consoleColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO console{};
    if (!::GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &console))
        return 0;
    return console.srWindow.Right - console.srWindow.Left + 1;
}

bool readConsoleLineWithoutEcho(const char* prompt, std::string& answer) {
    // The console itself, whatever the standard streams are.
    const HANDLE in =
        ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE out =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
        if (in != INVALID_HANDLE_VALUE)
            ::CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            ::CloseHandle(out);
        return false;
    }
    DWORD mode = 0;
    const bool isConsole = ::GetConsoleMode(in, &mode) != 0;
    if (isConsole)
        ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    DWORD done = 0;
    ::WriteFile(out, prompt, static_cast<DWORD>(std::strlen(prompt)), &done, nullptr);
    answer.clear();
    char c = 0;
    bool gotLine = false;
    while (::ReadFile(in, &c, 1, &done, nullptr) && done == 1) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            gotLine = true;
            break;
        }
        answer += c;
    }
    if (isConsole)
        ::SetConsoleMode(in, mode);
    ::WriteFile(out, "\r\n", 2, &done, nullptr);
    ::CloseHandle(in);
    ::CloseHandle(out);
    return gotLine;
}

}  // namespace zkplatform
