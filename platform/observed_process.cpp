#include "platform/observed_process.h"

#include <wx/utils.h>

#ifndef _WIN32
#include <dlfcn.h>

#include <cstdint>
#include <cwchar>
#include <map>
#include <mutex>
#include <vector>
#endif

namespace zkplatform {

const wchar_t kExecuteWindowClass[] = L"_wxExecute_Internal_Class";

#ifndef _WIN32

namespace {

// The procedure an execute window starts with: the toolkit's, which reports the child's end.
LRESULT CALLBACK toolkitExecuteProcedure(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

LONG procedureValue(WNDPROC procedure) {
    return reinterpret_cast<LONG>(procedure);
}

struct ExecuteWindow {
    ObservedProcess* process;
    LONG procedure;
};

// The execute windows by handle. Handles are numbers that are never reused, so a handle that a
// caller still holds after its window has gone is simply unknown.
struct WindowTable {
    std::map<std::uintptr_t, ExecuteWindow> windows;
};

// Both are trivially destructible, so they outlast every static destructor of the module: the
// module's own unload (which may orphan a running child) still finds them.
std::mutex tableMutex;
std::uintptr_t lastHandle = 0;
WindowTable* liveTable = nullptr;  // exists only while a window does

// Called with tableMutex held.
WindowTable& windowTable() {
    if (!liveTable)
        liveTable = new WindowTable;
    return *liveTable;
}

// Called with tableMutex held: frees the table once its last window has gone.
void releaseEmptyTable() {
    if (liveTable && liveTable->windows.empty()) {
        delete liveTable;
        liveTable = nullptr;
    }
}

HWND toHandle(std::uintptr_t number) {
    return reinterpret_cast<HWND>(number);
}
std::uintptr_t toNumber(HWND window) {
    return reinterpret_cast<std::uintptr_t>(window);
}

HWND createExecuteWindow(ObservedProcess* process) {
    std::lock_guard<std::mutex> lock(tableMutex);
    WindowTable& table = windowTable();
    const std::uintptr_t number = ++lastHandle;
    table.windows[number] = ExecuteWindow{process, procedureValue(toolkitExecuteProcedure)};
    return toHandle(number);
}

void destroyExecuteWindow(HWND window) {
    if (!window)
        return;
    std::lock_guard<std::mutex> lock(tableMutex);
    if (liveTable)
        liveTable->windows.erase(toNumber(window));
    releaseEmptyTable();
}

// Keeps the code of the library or executable this file is linked into loaded for good. An
// orphaned process object is called back by the toolkit after its owner has gone, possibly
// after the host has unloaded the plug-in that created it; its code must still be there.
void pinThisModule() {
    static bool pinned = false;
    if (pinned)
        return;
    pinned = true;
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(&pinThisModule), &info) && info.dli_fname)
        (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter) {
    if (!callback)
        return FALSE;
    std::vector<std::uintptr_t> handles;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (liveTable)
            for (const auto& entry : liveTable->windows)
                handles.push_back(entry.first);
    }
    for (std::uintptr_t number : handles) {
        {
            // A callback may have made an earlier window go; skip windows that are gone.
            std::lock_guard<std::mutex> lock(tableMutex);
            if (!liveTable || liveTable->windows.find(number) == liveTable->windows.end())
                continue;
        }
        if (!callback(toHandle(number), parameter))
            return FALSE;
    }
    return TRUE;
}

int GetClassNameW(HWND window, wchar_t* buffer, int maxCount) {
    if (!buffer || maxCount < 1)
        return 0;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (!liveTable || liveTable->windows.find(toNumber(window)) == liveTable->windows.end())
            return 0;
    }
    const int length = static_cast<int>(std::wcslen(kExecuteWindowClass));
    const int count = length < maxCount - 1 ? length : maxCount - 1;
    std::wmemcpy(buffer, kExecuteWindowClass, static_cast<size_t>(count));
    buffer[count] = L'\0';
    return count;
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
    if (index != GWL_WNDPROC)
        return 0;
    ObservedProcess* toOrphan = nullptr;
    LONG previous = 0;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (!liveTable)
            return 0;
        auto it = liveTable->windows.find(toNumber(window));
        if (it == liveTable->windows.end())
            return 0;
        previous = it->second.procedure;
        it->second.procedure = value;
        if (value != procedureValue(toolkitExecuteProcedure))
            toOrphan = it->second.process;
    }
    // No procedure but the toolkit's delivers the child's end to the process object any more.
    if (toOrphan)
        toOrphan->orphan();
    return previous;
}

LRESULT CALLBACK DefWindowProcW(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

#else  // _WIN32

namespace {
HWND createExecuteWindow(ObservedProcess*) {
    return nullptr;
}  // the toolkit makes its own
void destroyExecuteWindow(HWND) {}
void pinThisModule() {}
}  // namespace

#endif  // _WIN32

ObservedProcess::ObservedProcess() : wxProcess(nullptr, wxID_ANY) {}

ObservedProcess::~ObservedProcess() {
    destroyExecuteWindow(window_);
    window_ = nullptr;
}

void ObservedProcess::orphan() {
    if (orphaned_)
        return;
    orphaned_ = true;
    forgetOwner();
    pinThisModule();
    if (ended_)
        return;  // inside OnTerminate: the toolkit's handling deletes the object next
    const long pid = GetPid();
    if (pid <= 0) {
        delete this;  // no child was started, so nothing will ever report to this object
        return;
    }
    // The child has not been reaped yet (that would have run OnTerminate), so the id is still
    // this child's own.
    wxProcess::Kill(static_cast<int>(pid), wxSIGTERM, wxKILL_NOCHILDREN);
}

void ObservedProcess::OnTerminate(int pid, int status) {
    ended_ = true;
    destroyExecuteWindow(window_);
    window_ = nullptr;
    wxProcess::OnTerminate(pid, status);  // no handler takes the event: deletes this object
}

long executeAsync(const wxString& command, wxProcess* process) {
    ObservedProcess* observed = dynamic_cast<ObservedProcess*>(process);
    if (observed && !observed->window_)
        observed->window_ = createExecuteWindow(observed);
    const long pid = wxExecute(command, wxEXEC_ASYNC, process);
    if (pid == 0 && observed) {
        // Nothing was started, so the object is still the caller's and has no child.
        destroyExecuteWindow(observed->window_);
        observed->window_ = nullptr;
    }
    return pid;
}

}  // namespace zkplatform
