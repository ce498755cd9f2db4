#pragma once
// zkhost's exit codes (listed in its --help and in docs/zkhost.md).

namespace zkhost {

enum ExitCode {
    kExitOk = 0,               // status printed; check: everything is up to date
    kExitUpdates = 1,          // check: updates are available
    kExitCheckFailed = 2,      // check: the check failed
    kExitTimeout = 3,          // check, update: no progress for the timeout's length
    kExitUpdateFailed = 4,     // update: the run failed
    kExitRefused = 5,          // update: the service refused the run (self-update guard)
    kExitCancelled = 6,        // update: the run was cancelled
    kExitBusy = 7,             // check, update: another run holds the installation's lock
    kExitUnknownId = 8,        // update: the update center has no component of a requested id
    kExitSetup = 9,            // status: the installation cannot be checked or updated as set up
    kExitRollbackFailed = 10,  // rollback: nothing was rolled back (or not durably)
    kExitUsage = 64,           // bad command line
    kExitConfig = 65,          // missing or invalid configuration
    kExitNoService = 69,       // the update service is not available
    kExitToolkit = 70,         // the GUI toolkit could not be initialised
};

}  // namespace zkhost
