/*
 * Turns the end of an extraction child into one of four controller callbacks, picked by which
 * archive it unpacked and whether the status is 0. The status and the cause are written to the
 * controller first, since the callbacks take no arguments. The base class runs last.
 */
#include "check/extract_process.h"

#include "check/extraction_results.h"
#include "service/update_controller.h"
#include "zko/strings.h"

ExtractProcess::ExtractProcess(UpdateController* ownerController, bool simpleVersion)
    : owner(ownerController), isSimpleVersion(simpleVersion) {
    captureErrorOutput();  // the tool's reason goes into the failure's cause
}

ExtractProcess::~ExtractProcess() = default;

void ExtractProcess::OnTerminate(int pid, int status) {
    // Null after forgetOwner(): then nothing is reported and only the base class runs.
    if (owner) {
        owner->extractionStatus = status;
        owner->extractionCause = status == 0
                                     ? std::string()
                                     : extractionFailureCause(zko::toAnsi(owner->unrarPath), status,
                                                              errorOutput(), startError());
        if (isSimpleVersion) {
            if (status == 0)
                owner->onSimpleVersionExtracted();
            else
                owner->onSimpleVersionExtractFailed();
        } else {
            if (status == 0)
                owner->onRegistryExtracted();
            else
                owner->onRegistryExtractFailed();
        }
    }
    // May delete this object.
    zkplatform::ObservedProcess::OnTerminate(pid, status);
}
