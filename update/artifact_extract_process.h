#pragma once

#include "platform/observed_process.h"

class ArtifactDownloader;

// The extraction child of one artifact. Reports the child's end to its downloader: exit code 0
// as unpacked, anything else as failed. Main thread only.
//
// While the child runs, the downloader holds the object; once the end has been reported the
// object deletes itself. A downloader that goes first orphans it (orphan()): the child gets the
// terminate signal and the object, which then reports to nobody, deletes itself when the child
// has been reaped. Orphaning clears the downloader's `process` and `processId`.
class ArtifactExtractProcess : public zkplatform::ObservedProcess {
public:
    explicit ArtifactExtractProcess(ArtifactDownloader* owner);
    ~ArtifactExtractProcess() override;

    void OnTerminate(int pid, int status) override;

    ArtifactDownloader* owner;  // no reference

protected:
    void forgetOwner() override;
};
