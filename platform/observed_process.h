#pragma once

#include <wx/process.h>
#include <wx/string.h>

#include "platform/win32.h"

namespace zkplatform {

// The class name of the toolkit's hidden window for an asynchronous child process.
extern const wchar_t kExecuteWindowClass[];

// Base of the module's child-process classes (the extraction processes): a toolkit process
// object whose owner can go away while the child still runs.
//
// The toolkit keeps a plain pointer to the process object of every asynchronous child and calls
// its OnTerminate() when it reaps the child; deleting the object before that makes the toolkit
// call into freed memory later. So an owner that goes away never deletes a running process
// object: it calls orphan() instead. The object then forgets its owner (forgetOwner()), its
// child gets the terminate signal, and the object deletes itself once the child has been reaped,
// through the toolkit's normal termination handling.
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

    // Detaches the object from its owner for good: after this call the owner must neither use
    // nor delete it. The child (if it runs) gets the terminate signal; the object deletes itself
    // when the child's end has been reported. An object whose child never started is deleted at
    // once. Calling it again does nothing.
    void orphan();
    bool isOrphaned() const { return orphaned_; }

    // Derived classes that override it report to their owner (when they still have one) and
    // then call this, last: it may delete the object.
    void OnTerminate(int pid, int status) override;

    // The execute window while the child runs, else null.
    HWND executeWindow() const { return window_; }

protected:
    // Called once by orphan(), before the child is signalled: drop the pointer to the owner so
    // that OnTerminate() reports nothing.
    virtual void forgetOwner() = 0;

private:
    friend long executeAsync(const wxString& command, wxProcess* process);

    HWND window_ = nullptr;
    bool orphaned_ = false;
    bool ended_ = false;
};

// Starts `command` as an asynchronous child with the toolkit's wxExecute (flags 0, wxEXEC_ASYNC)
// and `process` as its process object, as wxExecute(command, wxEXEC_ASYNC, process) does. For an
// ObservedProcess the execute window is created first (on Windows the toolkit creates it). Returns
// the child's process id, 0 when nothing was started. When the child ends at once, the process
// object may already be gone when this returns: the caller must not touch it after a non-zero
// result except through its own owner bookkeeping.
long executeAsync(const wxString& command, wxProcess* process);

}  // namespace zkplatform
