#pragma once

#include <cstdint>

#include <functional>
#include <string>
#include <vector>

#include <wx/process.h>
#include <wx/string.h>

#include "platform/win32.h"

namespace zkplatform {

class ChildWatch;
class ErrorPipe;

// The class name of the toolkit's hidden window for an asynchronous child process.
extern const wchar_t kExecuteWindowClass[];

// Base of the module's child-process classes (the extraction processes): a toolkit process
// object whose owner, or the whole plug-in, can go away while the child still runs.
//
// The toolkit keeps a plain pointer to the process object of every asynchronous child and calls
// its OnTerminate() when it reaps the child, whenever that is: after the owner has gone, even
// after the host has unloaded the plug-in. So the toolkit is never handed an object of the
// plug-in's classes. executeAsync() gives it a plain toolkit wxProcess (its code lives in the
// toolkit's library) that only relays the child's end to this object; orphan() cuts that relay,
// so the toolkit then reaps the child and disposes of its own object without calling anything
// of the plug-in.
//
// While its child runs, the object has an execute window (see EnumWindows in platform/win32.h);
// resetting that window's procedure to DefWindowProcW orphans the object, so the module's
// window-reset callback works here as it does on Windows.
//
// Main thread only, like the toolkit's child-process handling.
class ObservedProcess : public wxProcess {
public:
    // No parent event handler, id -1, no redirection.
    ObservedProcess();
    ~ObservedProcess() override;

    // Lets go of the object for good: the owner is forgotten (forgetOwner()), the child (if it
    // runs) is ended (endChild()) and reaped by the toolkit alone, and the object is
    // deleted at once (unless it is reporting its child's end right now; then it is deleted when
    // that report returns). After this call the owner must neither use nor delete it.
    void orphan();

    // Called on the main thread when the child has ended (status: its exit code, or minus the
    // signal that ended it). Derived classes that override it report to their owner (when they
    // still have one) and then call this, last: it deletes the object.
    void OnTerminate(int pid, int status) override;

    // The execute window while the child runs, else null.
    HWND executeWindow() const { return window_; }

    // The most bytes of the child's standard error that errorOutput() keeps.
    static constexpr size_t kMaxErrorOutputBytes = 8192;
    // Called before the start: the child's standard error goes to this object instead of the
    // host's. It is read from the event loop as it comes (the child never blocks on it), and the
    // first kMaxErrorOutputBytes are kept. Only for a child started with posix_spawnp (see
    // executeAsync); one that the toolkit starts keeps the host's standard error.
    void captureErrorOutput() { captureErrors_ = true; }
    // What the child wrote to its standard error, whole once OnTerminate is called.
    const std::string& errorOutput() const { return errorOutput_; }
    // The error number of posix_spawnp when the program could not be started that way (it is
    // not executable, not found, ...), else 0. The toolkit then starts it, and its end is
    // reported with status -1 (see executeAsync), so this is the only word of the cause.
    int startError() const { return startError_; }

protected:
    // Called once by orphan(), before the child is signalled: drop the pointer to the owner so
    // that OnTerminate() reports nothing.
    virtual void forgetOwner() = 0;

private:
    friend long executeAsync(const wxString& command, wxProcess* process);

    // The same for a program and its arguments given one by one (argv[0] is the program's path): no
    // text is split or unquoted, so a path with blanks or quotes stays one argument.
    long executeArgumentsAsync(const std::vector<wxString>& argv, wxProcess* process);
    friend long executeArgumentsAsync(const std::vector<wxString>& argv, wxProcess* process);
    // The common part of both: `execute` starts the child with the process object it is given.
    static long startObserved(ObservedProcess* observed,
                              const std::function<long(wxProcess*)>& execute);
    // Starts argv with posix_spawnp and watches its end from the event loop (ChildWatch); 0 when
    // this way is not available or the start failed.
    static long spawnObserved(ObservedProcess* observed, const std::vector<wxString>& argv);
    // The relay from the toolkit's process object.
    static void relayEnd(wxProcessEvent& event);
    void reportEnd(int pid, int status);
    // Queued by the watch once it has reaped the child.
    void watchedChildEnded();
    friend class ChildWatch;
    friend class ErrorPipe;

    wxProcess* carrier_ = nullptr;    // the toolkit's object of the running child
    ChildWatch* watch_ = nullptr;     // the watch of a child started by spawnObserved()
    ErrorPipe* errorPipe_ = nullptr;  // the read end of the child's standard error, if captured
    bool captureErrors_ = false;
    std::string errorOutput_;
    int startError_ = 0;
    HWND window_ = nullptr;
    bool orphaned_ = false;
    bool ending_ = false;  // OnTerminate is running
};

// How long a child is given to heed the terminate signal before it is killed.
constexpr int kTerminateGraceMs = 500;

// Ends a child of this process: the terminate signal, up to kTerminateGraceMs for it to end, then
// the kill signal and a short wait until it has ended. Blocks the caller for that long at most.
// The child is not reaped here: the toolkit, which started it, reaps it from its event loop (or
// the system does, when this process ends first), so that the toolkit's own record of it ends.
void endChild(long pid);

// What the child has read and written so far, in bytes (Linux: "rchar" plus "wchar" of
// /proc/<pid>/io), so that a caller can tell a working child from a hanging one; -1 where it is
// not known (another system, a child that has ended).
int64_t childIoBytes(long pid);

// Starts `command` as an asynchronous child, split into arguments as wxExecute(command,
// wxEXEC_ASYNC, process) splits it. An ObservedProcess's child is started with posix_spawnp (the
// host's memory is not copied: no fork of a large GUI process) with the descriptors above 2
// closed and no signal blocked, as the toolkit starts its children; its end is watched through
// a process descriptor that the toolkit's event loop watches (wxEventLoopBase::AddSourceForFD)
// and reported from the loop, where the child is reaped. Where that is not available (no
// pidfd_open, no event loop sources), the toolkit's wxExecute starts it and the toolkit is given
// a relay object (see above). Any other process object is handed to the toolkit as it is. Returns
// the child's process id, 0 when nothing was started. The end of an ObservedProcess's child is
// always reported later, from the event loop, never inside this call (even when the child has ended
// before the toolkit registered it).
long executeAsync(const wxString& command, wxProcess* process);

// The same for a program and its arguments given one by one (argv[0] is the program's path): no
// text is split or unquoted, so a path with blanks or quotes stays one argument.
long executeArgumentsAsync(const std::vector<wxString>& argv, wxProcess* process);

}  // namespace zkplatform
