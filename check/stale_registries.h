#pragma once
// The previous registry of the update working directory, set aside before the registry archive is
// extracted and removed in the background. Removing the directory in place before the tool runs
// would hold up the check (and the host's main thread) for as long as the file system takes to
// delete its thousands of files; renaming it aside takes one step, and a child process deletes
// it while the check goes on.
//
// "registry" is moved into a new holder directory ".registry-old-XXXXXX" of the working
// directory. Every holder found there is removed by the next removal, so one that an earlier
// removal did not finish (the service was unloaded meanwhile, or the process killed) goes with
// the next check or update run: each starts a removal of the holders it finds. A holder keeps
// its name until "rm -rf" has removed everything in it, so a removal cut short is restarted.
// Main thread only.

#include <string>
#include <vector>

#include "platform/observed_process.h"

class UpdateController;

// Moves "registry" of the working directory into a new holder. True when no "registry" is left
// (also when there was none); false when it could not be moved, and nothing was changed.
bool setRegistryAside(const std::string& workingDirectory);

// Full paths of the holders in the working directory, in name order.
std::vector<std::string> registriesSetAside(const std::string& workingDirectory);

// The child process that removes the holders. Its end is reported to the controller while it
// has one; a controller that goes first orphans it (the child gets the terminate signal, and the
// holders it left are removed by the next check or update run).
class StaleRegistryRemoval : public zkplatform::ObservedProcess {
public:
    StaleRegistryRemoval(UpdateController* owner, std::vector<std::string> holders);
    ~StaleRegistryRemoval() override;

    void OnTerminate(int pid, int status) override;

    UpdateController* owner;           // no reference
    std::vector<std::string> holders;  // what the child removes

protected:
    void forgetOwner() override;
};
