#pragma once
// What zkhost prints of a check and of an update run, and the exit code it ends with: made from
// the run's findings (run_findings.h) and the service's outcome.

#include <map>
#include <string>
#include <vector>

#include "apps/zkhost/run_findings.h"
#include "hostimpl/host_environment.h"

namespace zkhost {

class HostLoop;

// The outcome of a check as the host saw it.
struct CheckOutcome {
    int code = 0;                // zko::kCheckFinished, zko::kCheckFailed, 0 no outcome in time
    bool timedOut = false;       // the timeout ended the wait
    bool cancelled = false;      // a cancel signal ended the wait
    bool failedAtStart = false;  // refused inside checkForUpdates
    CheckFindings findings;      // what the service's log lines told
    // A completed check, from its run report: the components its registry offers (after the
    // service's release and OS filters and id checks), and whether it loaded a registry. A check
    // that completes without one found the version list equal to the installed components: same
    // ids, no version newer; `found` is then empty.
    std::vector<Found> found;
    bool registryLoaded = false;
};

// The warning that nothing of the update center is verified, on standard error.
void printUnverifiedWarning(const std::string& message, HostLoop& loop);

// The reasons of a check refused at its start, on standard error.
void printCheckRefusal(const CheckOutcome& outcome);

// What `zkhost check` prints of `outcome`; returns its exit code.
int reportCheck(const CheckOutcome& outcome, hostimpl::HostEnvironment& env, int timeoutSeconds);

// What `zkhost update` prints of a check that did not complete (cancelled, failed, no outcome
// in time); returns its exit code, or -1 when the check completed and the update goes on.
int reportCheckBeforeUpdate(const CheckOutcome& outcome, int timeoutSeconds);

// A step of the update run, printed as it happens (any thread, under the log's lock).
void printUpdateStep(const UpdateStep& step, HostLoop& loop);

// An update run as it ended.
struct UpdateOutcome {
    int code = -1;  // the run's component event (zko::ComponentEventCode); -1 no outcome in time
    std::vector<std::string> selected;          // the components the run was given
    std::map<std::string, std::string> before;  // their installed versions before, or "(none)"
    UpdateFindings findings;                    // what the run's log lines told
};

// What `zkhost update` prints of the run, with the installed versions after it as the next start
// of the host sees them in `componentRegistry`; returns its exit code.
int reportUpdate(const UpdateOutcome& outcome, const std::string& componentRegistry,
                 int timeoutSeconds);

}  // namespace zkhost
