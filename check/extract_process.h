#pragma once

#include "platform/observed_process.h"

class UpdateController;

// The extraction child of an update check. Reports the child's end to its controller: exit
// code 0 as success, anything else as failure, with its cause (how the tool ended and what it
// wrote to its standard error, which this object takes) in the controller's extractionCause.
// Main thread only.
//
// While the child runs, the controller owns the object; once the end has been reported the
// object deletes itself. A controller that lets go of a running extraction (it goes away, or a
// new check replaces the running one) orphans it (orphan()): the child gets the terminate signal
// and the object is deleted at once; the toolkit reaps the child without calling this module.
class ExtractProcess : public zkplatform::ObservedProcess {
public:
    ExtractProcess(UpdateController* owner, bool isSimpleVersion);
    ~ExtractProcess() override;

    void OnTerminate(int pid, int status) override;

    UpdateController* owner;  // no reference
    bool isSimpleVersion;     // true: the version-list archive; false: the registry archive

protected:
    void forgetOwner() override { owner = nullptr; }
};
