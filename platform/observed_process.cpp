#include "platform/observed_process.h"

#include "platform/command_line.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/utils.h>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/strconv.h>

#include <csignal>
#include <string>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// ---- children started without copying the host ----

// The watch of one spawned child: its process descriptor, watched by the toolkit's event loop,
// becomes readable when the child ends. The child is reaped here, on the main thread; the
// report follows from the event queue (the watch must outlive the toolkit's call of it).
class ChildWatch : public wxEventLoopSourceHandler {
public:
    ChildWatch(ObservedProcess* observed, pid_t child, int descriptor)
        : process(observed), pid(child), fd(descriptor) {}
    ~ChildWatch() override {
        stopWatching();
        if (fd >= 0)
            ::close(fd);
    }
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    void OnReadWaiting() override { check(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { check(); }

    void stopWatching() {
        delete source;
        source = nullptr;
    }

    // Reaps the child if it has ended; the report is queued on the process object.
    void check() {
        if (reaped)
            return;
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == 0 || (result < 0 && errno == EINTR))
            return;  // still running (the descriptor stays readable until it is reaped)
        reaped = true;
        if (result == pid)
            exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? -WTERMSIG(status)
                                             : -1;
        else
            exitCode = -1;  // reaped by someone else
        stopWatching();
        ::close(fd);
        fd = -1;
        process->CallAfter(&ObservedProcess::watchedChildEnded);
    }

    ObservedProcess* process;
    const pid_t pid;
    int fd;
    wxEventLoopSource* source = nullptr;
    bool reaped = false;
    int exitCode = 0;
};

// The read end of a captured standard error, watched by the toolkit's event loop: whatever the
// child writes is read as it comes, so the child never blocks on a full pipe, and the first
// kMaxErrorOutputBytes are kept in the process object.
class ErrorPipe : public wxEventLoopSourceHandler {
public:
    ErrorPipe(ObservedProcess* observed, int descriptor) : process(observed), fd(descriptor) {}
    ~ErrorPipe() override {
        delete source;
        if (fd >= 0)
            ::close(fd);
    }
    ErrorPipe(const ErrorPipe&) = delete;
    ErrorPipe& operator=(const ErrorPipe&) = delete;

    void OnReadWaiting() override { drain(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { drain(); }

    // Reads what is there; at the end of the data (every writer has closed it) the pipe is
    // closed and no longer watched.
    void drain() {
        char buffer[4096];
        while (fd >= 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0) {
                delete source;
                source = nullptr;
                ::close(fd);
                fd = -1;
                return;
            }
            std::string& kept = process->errorOutput_;
            const size_t room = ObservedProcess::kMaxErrorOutputBytes - kept.size();
            kept.append(buffer, std::min(room, static_cast<size_t>(n)));
        }
    }

    ObservedProcess* process;
    int fd;
    wxEventLoopSource* source = nullptr;
};

namespace {

int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// posix_spawnp of argv with the descriptors above 2 closed and no signal blocked, as the
// toolkit's wxExecute leaves its children (descriptors 0 to 2, the environment, the ignored
// signals and the working directory are inherited); `errorFd`, when not negative, becomes its
// standard error. The child's pid, or 0 with posix_spawnp's error number in `error`.
pid_t spawnChild(const std::vector<wxString>& argv, int errorFd, int* error) {
    std::vector<std::string> narrow;
    narrow.reserve(argv.size());
    for (const wxString& arg : argv) {
        const wxCharBuffer converted = wxSafeConvertWX2MB(arg.wc_str());
        narrow.emplace_back(converted.data() ? converted.data() : "");
    }
    std::vector<char*> args;
    args.reserve(narrow.size() + 1);
    for (std::string& arg : narrow)
        args.push_back(&arg[0]);
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return 0;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return 0;
    }
    sigset_t none;
    sigemptyset(&none);
    pid_t pid = 0;
    int result = errorFd >= 0 ? posix_spawn_file_actions_adddup2(&actions, errorFd, 2) : 0;
    if (result == 0)
        result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (result == 0)
        result = posix_spawnattr_setsigmask(&attributes, &none);
    if (result == 0)
        result = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (result == 0)
        result = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    *error = result;
    return result == 0 ? pid : 0;
}

// Ends a spawned child that nobody will report any more and reaps it. One that has not ended
// even after the kill signal (stuck in the kernel) is left: the system reaps it when this
// process ends.
void endAndReap(pid_t pid) {
    endChild(pid);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
}

}  // namespace

long ObservedProcess::spawnObserved(ObservedProcess* observed, const std::vector<wxString>& argv) {
    if (argv.empty() || argv[0].empty() || !wxApp::GetTraitsIfExists())
        return 0;
    int errorFds[2] = {-1, -1};
    if (observed->captureErrors_ && ::pipe2(errorFds, O_CLOEXEC) != 0)
        errorFds[0] = errorFds[1] = -1;  // the child keeps the host's standard error
    int error = 0;
    const pid_t pid = spawnChild(argv, errorFds[1], &error);
    if (errorFds[1] >= 0)
        ::close(errorFds[1]);
    if (pid <= 0) {
        if (errorFds[0] >= 0)
            ::close(errorFds[0]);
        observed->startError_ = error;
        return 0;
    }
    ErrorPipe* errors = nullptr;
    if (errorFds[0] >= 0) {
        ::fcntl(errorFds[0], F_SETFL, ::fcntl(errorFds[0], F_GETFL) | O_NONBLOCK);
        errors = new ErrorPipe(observed, errorFds[0]);
        errors->source = wxEventLoopBase::AddSourceForFD(
            errorFds[0], errors, wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION);
    }
    const int fd = openProcessDescriptor(pid);
    auto* watch = new ChildWatch(observed, pid, fd);
    if (fd >= 0)
        watch->source = wxEventLoopBase::AddSourceForFD(
            fd, watch, wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION);
    if (!watch->source || (errors && !errors->source)) {
        // Its end or its output could not be taken: it does not run unobserved.
        delete watch;
        delete errors;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    observed->errorPipe_ = errors;
    if (!observed->window_)
        observed->window_ = createExecuteWindow(observed);
    observed->watch_ = watch;
    observed->SetPid(pid);
    return pid;
}

void ObservedProcess::watchedChildEnded() {
    ChildWatch* watch = watch_;
    if (!watch || !watch->reaped)
        return;
    watch_ = nullptr;
    const int pid = static_cast<int>(watch->pid);
    const int status = watch->exitCode;
    delete watch;
    if (errorPipe_) {
        // The child has ended: what it wrote is in the pipe (a child of its own that still holds
        // the pipe may add more, which is not waited for).
        errorPipe_->drain();
        delete errorPipe_;
        errorPipe_ = nullptr;
    }
    reportEnd(pid, status);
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

int64_t childIoBytes(long pid) {
#ifndef _WIN32
    if (pid <= 0)
        return -1;
    std::FILE* io = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
    if (!io)
        return -1;
    char key[32];
    unsigned long long value = 0;
    int64_t total = 0;
    int found = 0;
    while (std::fscanf(io, "%31s %llu", key, &value) == 2) {
        if (std::strcmp(key, "rchar:") == 0 || std::strcmp(key, "wchar:") == 0) {
            total += static_cast<int64_t>(value);
            ++found;
        }
    }
    std::fclose(io);
    return found == 2 ? total : -1;
#else
    (void)pid;
    return -1;
#endif
}

ObservedProcess::~ObservedProcess() {
#ifndef _WIN32
    if (watch_) {
        // Deleted (or orphaned) while its child runs: nothing reports the child any more; it is
        // ended and reaped here.
        ChildWatch* watch = watch_;
        watch_ = nullptr;
        watch->stopWatching();
        if (!watch->reaped)
            endAndReap(watch->pid);
        delete watch;
    }
    delete errorPipe_;
    errorPipe_ = nullptr;
#endif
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
#ifndef _WIN32
    // The toolkit's own splitting of a command line.
    const wxArrayString split =
        wxCmdLineParser::ConvertStringToArgs(command, wxCMD_LINE_SPLIT_UNIX);
    const long spawned =
        ObservedProcess::spawnObserved(observed, std::vector<wxString>(split.begin(), split.end()));
    if (spawned != 0)
        return spawned > 0 ? spawned : 0;
#endif
    return ObservedProcess::startObserved(
        observed, [&](wxProcess* carrier) { return wxExecute(command, wxEXEC_ASYNC, carrier); });
}

long executeArgumentsAsync(const std::vector<wxString>& argv, wxProcess* process) {
    if (argv.empty())
        return 0;
    ObservedProcess* observed = dynamic_cast<ObservedProcess*>(process);
#ifndef _WIN32
    if (observed) {
        const long spawned = ObservedProcess::spawnObserved(observed, argv);
        if (spawned != 0)
            return spawned > 0 ? spawned : 0;
    }
#endif
#ifdef _WIN32
    // The toolkit hands a command text to CreateProcess as it is (no shell): the arguments are
    // quoted by the Windows rules, so the child's runtime splits them back unchanged.
    std::vector<std::wstring> words;
    words.reserve(argv.size());
    for (const wxString& arg : argv)
        words.push_back(arg.ToStdWstring());
    const wxString line(joinCommandLine(words));
    if (!observed)
        return wxExecute(line, wxEXEC_ASYNC, process);
    return ObservedProcess::startObserved(
        observed, [&](wxProcess* carrier) { return wxExecute(line, wxEXEC_ASYNC, carrier); });
#else
    std::vector<const wchar_t*> args;
    args.reserve(argv.size() + 1);
    for (const wxString& arg : argv)
        args.push_back(arg.wc_str());
    args.push_back(nullptr);
    if (!observed)
        return wxExecute(args.data(), wxEXEC_ASYNC, process);
    return ObservedProcess::startObserved(observed, [&](wxProcess* carrier) {
        return wxExecute(args.data(), wxEXEC_ASYNC, carrier);
    });
#endif
}

}  // namespace zkplatform
