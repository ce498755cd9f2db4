#pragma once
// The few Windows calls the module makes, behind one small layer. On Windows the names below are
// the system's own (the shell and user32 calls); on other platforms they are implemented here
// with the behaviour the module relies on (see docs/internals/platform.md). Module code calls them
// with the namespace, e.g. zkplatform::ShellExecuteW(...), and uses the constants unqualified.
//
// Everything except ShellExecuteW/ShellExecuteA is to be used on the main thread only.

#ifdef _WIN32

#include <windows.h>

#include <shellapi.h>

namespace zkplatform {

using ::BOOL;
using ::HINSTANCE;
using ::HWND;
using ::INT_PTR;
using ::LPARAM;
using ::LRESULT;
using ::UINT;
using ::WNDENUMPROC;
using ::WNDPROC;
using ::WPARAM;

using ::DefWindowProcW;
using ::EnumWindows;
using ::GetClassNameW;
using ::ShellExecuteA;
using ::ShellExecuteW;

#ifdef _WIN64
// A window procedure no longer fits a LONG: the pointer-sized variant does the same job.
using LONG = ::LONG_PTR;
#ifndef GWL_WNDPROC
#define GWL_WNDPROC GWLP_WNDPROC
#endif
inline LONG SetWindowLongW(HWND window, int index, LONG value) {
    return ::SetWindowLongPtrW(window, index, value);
}
#else
using ::LONG;
using ::SetWindowLongW;
#endif

// The shell's results the module names (ShellExecute returns a value above 32 once the program
// was started; these are the system's own codes).
constexpr INT_PTR kShellStarted = 42;
constexpr int kShellFileNotFound = ERROR_FILE_NOT_FOUND;  // 2
constexpr int kShellPathNotFound = ERROR_PATH_NOT_FOUND;  // 3
constexpr int kShellAccessDenied = ERROR_ACCESS_DENIED;   // 5

}  // namespace zkplatform

#else  // !_WIN32

#include <cstdint>

#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef WINAPI
#define WINAPI
#endif
// SetWindowLongW index of the window procedure.
#ifndef GWL_WNDPROC
#define GWL_WNDPROC (-4)
#endif
// Show command: hidden window (there are no windows for child programs here; it is ignored).
#ifndef SW_HIDE
#define SW_HIDE 0
#endif

namespace zkplatform {

struct HWND__;
struct HINSTANCE__;
using HWND = HWND__*;
using HINSTANCE = HINSTANCE__*;
using BOOL = int;
using UINT = unsigned int;
// Wide enough for a window procedure's address on this platform.
using LONG = long;
using INT_PTR = std::intptr_t;
using LPARAM = std::intptr_t;
using WPARAM = std::uintptr_t;
using LRESULT = std::intptr_t;
using WNDENUMPROC = BOOL(CALLBACK*)(HWND, LPARAM);
using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

// Shell error codes returned by ShellExecuteW/ShellExecuteA (all of them 32 or less).
enum ShellError : int {
    kShellOutOfResources = 0,
    kShellFileNotFound = 2,    // no such program
    kShellPathNotFound = 3,    // the working directory or a path component is missing
    kShellAccessDenied = 5,    // the program is not executable
    kShellOutOfMemory = 8,     // the process could not be created
    kShellBadFormat = 11,      // not an executable format
    kShellNoAssociation = 31,  // a verb other than "open" or "runas"
};
// What ShellExecuteW/ShellExecuteA return when the program was started.
constexpr INT_PTR kShellStarted = 42;

// Starts `file` with `parameters` without waiting for it and without going through a shell.
// The parameter text is split the way a Windows command line is split (docs/internals/platform.md).
// The verbs null, "open" and "runas" (elevation on Windows; here a normal start) are accepted,
// case-insensitively. `directory` (null or empty: the current one) becomes the program's working
// directory; the window and show-command arguments are ignored. The program is not a child of
// the caller, so it never becomes a zombie of it. Returns kShellStarted (> 32) when the program
// is running, otherwise one of the ShellError values. Any thread may call it.
HINSTANCE ShellExecuteW(HWND window, const wchar_t* verb, const wchar_t* file,
                        const wchar_t* parameters, const wchar_t* directory, int showCommand);
// The same with UTF-8 texts.
HINSTANCE ShellExecuteA(HWND window, const char* verb, const char* file, const char* parameters,
                        const char* directory, int showCommand);

// Calls `callback` for every execute window (one per observed child process that is still
// running, see platform/observed_process.h), in the order they were created. Stops and returns
// FALSE as soon as the callback returns FALSE; otherwise returns TRUE.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter);
// Writes the window's class name ("_wxExecute_Internal_Class" for an execute window) into
// `buffer`, truncated to maxCount - 1 characters and terminated. Returns the number of characters
// written, 0 for an unknown window or a maxCount below 1.
int GetClassNameW(HWND window, wchar_t* buffer, int maxCount);
// With GWL_WNDPROC: replaces the window's procedure and returns the previous one (as a number).
// Any procedure other than the toolkit's own means the process object is no longer told about
// its child: it is orphaned (ObservedProcess::orphan()). Returns 0 for an unknown window or
// another index.
LONG SetWindowLongW(HWND window, int index, LONG value);
// The system's default window procedure: does nothing and returns 0.
LRESULT CALLBACK DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace zkplatform

#endif  // _WIN32
