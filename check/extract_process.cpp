/*
 * Passes the end of an extraction child to one of four controller methods, chosen by archive kind
 * and exit code, before the base class handles the same event.
 */
#include "check/extract_process.h"

#include "service/update_controller.h"

ExtractProcess::ExtractProcess(UpdateController* ownerController, bool simpleVersion)
    : owner(ownerController), isSimpleVersion(simpleVersion) {}

ExtractProcess::~ExtractProcess() = default;

void ExtractProcess::OnTerminate(int pid, int status) {
    // Null after forgetOwner, and then nothing is reported.
    if (owner) {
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
