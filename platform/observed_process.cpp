#include "platform/observed_process.h"

#include <wx/utils.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <map>
#include <mutex>
#include <thread>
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

namespace {

// True once the child has ended, within `milliseconds`. The child is left to be reaped (WNOWAIT):
// the toolkit reaps it, which tells its own process object that the child is gone.
bool waitForEnd(long pid, int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (true) {
        siginfo_t info{};
        const int result =
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (result == 0 && info.si_pid == static_cast<pid_t>(pid))
            return true;
        if (result != 0 && errno == ECHILD)
            return true;  // reaped already
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

void endChild(long pid) {
    if (pid <= 0)
        return;
    wxProcess::Kill(static_cast<int>(pid), wxSIGTERM, wxKILL_NOCHILDREN);
    if (waitForEnd(pid, kTerminateGraceMs))
        return;
    // It ignores the terminate signal (or is too slow to heed it): it is not left running.
    wxProcess::Kill(static_cast<int>(pid), wxSIGKILL, wxKILL_NOCHILDREN);
    waitForEnd(pid, 2000);
}

#else  // _WIN32

void endChild(long pid) {
    if (pid > 0)
        wxProcess::Kill(static_cast<int>(pid), wxSIGKILL, wxKILL_NOCHILDREN);
}

namespace {
HWND createExecuteWindow(ObservedProcess*) {
    return nullptr;
}  // the toolkit makes its own
void destroyExecuteWindow(HWND) {}
}  // namespace

#endif  // _WIN32

namespace {

// The user data of the relay binding: which object the toolkit's process object reports to.
class RelayTarget : public wxObject {
public:
    explicit RelayTarget(ObservedProcess* target) : process(target) {}
    ObservedProcess* process;
};

// The object executeAsync() is starting. The toolkit reaps a child that has ended already right
// inside wxExecute; that end is reported from the event loop instead, like every other.
ObservedProcess* g_starting = nullptr;

}  // namespace

ObservedProcess::ObservedProcess() : wxProcess(nullptr, wxID_ANY) {}

ObservedProcess::~ObservedProcess() {
    if (carrier_) {
        // Deleted while its child runs: the toolkit keeps its own object, which now reports to
        // nobody, and the child is told to end.
        wxProcess* carrier = carrier_;
        carrier_ = nullptr;
        const long pid = GetPid() > 0 ? GetPid() : carrier->GetPid();
        carrier->Unbind(wxEVT_END_PROCESS, &ObservedProcess::relayEnd);
        endChild(pid);
    }
    destroyExecuteWindow(window_);
    window_ = nullptr;
}

void ObservedProcess::orphan() {
    if (orphaned_)
        return;
    orphaned_ = true;
    forgetOwner();
    if (ending_)
        return;  // inside OnTerminate: deleted when it returns
    delete this;
}

void ObservedProcess::relayEnd(wxProcessEvent& event) {
    // Not handled here as far as the toolkit is concerned: its object deletes itself next.
    event.Skip();
    auto* target = static_cast<RelayTarget*>(event.GetEventUserData());
    ObservedProcess* process = target ? target->process : nullptr;
    if (!process)
        return;
    process->carrier_ = nullptr;
    process->SetPid(event.GetPid());
    if (process == g_starting) {
        // Queued on the object itself: deleting it (orphan()) drops the report with it.
        process->CallAfter(&ObservedProcess::reportEnd, event.GetPid(), event.GetExitCode());
        return;
    }
    process->reportEnd(event.GetPid(), event.GetExitCode());
}

void ObservedProcess::reportEnd(int pid, int status) {
    ending_ = true;
    OnTerminate(pid, status);
}

void ObservedProcess::OnTerminate(int pid, int status) {
    ending_ = true;
    destroyExecuteWindow(window_);
    window_ = nullptr;
    wxProcess::OnTerminate(pid, status);  // no handler takes the event: deletes this object
}

long ObservedProcess::startObserved(ObservedProcess* observed,
                                    const std::function<long(wxProcess*)>& execute) {
    if (!observed->window_)
        observed->window_ = createExecuteWindow(observed);
    // The toolkit's own class: nothing the toolkit may call later is code of this plug-in once
    // the relay binding is gone.
    auto* carrier = new wxProcess(static_cast<wxEvtHandler*>(nullptr), wxID_ANY);
    carrier->Bind(wxEVT_END_PROCESS, &ObservedProcess::relayEnd, wxID_ANY, wxID_ANY,
                  new RelayTarget(observed));
    observed->carrier_ = carrier;
    g_starting = observed;
    const long pid = execute(carrier);
    g_starting = nullptr;
    if (pid == 0) {
        // Nothing was started, so both objects are still the caller's and there is no child.
        observed->carrier_ = nullptr;
        delete carrier;
        destroyExecuteWindow(observed->window_);
        observed->window_ = nullptr;
        return 0;
    }
    observed->SetPid(pid);
    return pid;
}

long executeAsync(const wxString& command, wxProcess* process) {
    ObservedProcess* observed = dynamic_cast<ObservedProcess*>(process);
    if (!observed)
        return wxExecute(command, wxEXEC_ASYNC, process);
    return ObservedProcess::startObserved(
        observed, [&](wxProcess* carrier) { return wxExecute(command, wxEXEC_ASYNC, carrier); });
}

long executeArgumentsAsync(const std::vector<wxString>& argv, wxProcess* process) {
    if (argv.empty())
        return 0;
    std::vector<const wchar_t*> args;
    args.reserve(argv.size() + 1);
    for (const wxString& arg : argv)
        args.push_back(arg.wc_str());
    args.push_back(nullptr);
    ObservedProcess* observed = dynamic_cast<ObservedProcess*>(process);
    if (!observed)
        return wxExecute(args.data(), wxEXEC_ASYNC, process);
    return ObservedProcess::startObserved(observed, [&](wxProcess* carrier) {
        return wxExecute(args.data(), wxEXEC_ASYNC, carrier);
    });
}

}  // namespace zkplatform
