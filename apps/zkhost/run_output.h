#pragma once
// What zkhost prints of a check and of an update run, and the exit code it ends with: made from
// the service's outcome and the run's report (run_follower.h).

#include <map>
#include <string>

#include <vector>
#include "report/run_report.h"

#include "hostimpl/host_environment.h"
#include "report/run_report.h"
#include "zko/version.h"

namespace zkhost {

class HostLoop;

// A remote component the service kept: its id and version (from the check's run report).
struct Found {
    std::string id;
    zko::Version version;
};

// The outcome of a check as the host saw it.
struct CheckOutcome {
    int code = 0;                // zko::kCheckFinished, zko::kCheckFailed, 0 no outcome in time
    bool timedOut = false;       // the timeout ended the wait
    bool cancelled = false;      // a cancel signal ended the wait
    bool failedAtStart = false;  // refused inside checkForUpdates
    // Why the check failed: the lines of its report ("notes"), or zkhost's own.
    std::vector<std::string> reasons;
    // A completed check, from its run report: the components its registry offers (after the
    // service's release and OS filters and id checks), and whether it loaded a registry. A check
    // that completes without one found the version list equal to the installed components: same
    // ids, no version newer; `found` is then empty.
    std::vector<Found> found;
    bool registryLoaded = false;
    // The check's run report, when it left one (`reportRead`): the held-back components, the
    // release notes and the Retry-After time are printed from it.
    zkreport::RunReport report;
    bool reportRead = false;
};

// A warning of the run's report (nothing of the update center is verified), on standard error.
void printWarning(const std::string& message, HostLoop& loop);

// The reasons of a check refused at its start, on standard error.
void printCheckRefusal(const CheckOutcome& outcome);

// What `zkhost check` prints of `outcome`; returns its exit code.
int reportCheck(const CheckOutcome& outcome, hostimpl::HostEnvironment& env, int timeoutSeconds);

// What `zkhost update` prints of a check that did not complete (cancelled, failed, no outcome
// in time); returns its exit code, or -1 when the check completed and the update goes on.
int reportCheckBeforeUpdate(const CheckOutcome& outcome, int timeoutSeconds);

// A step of the update run (an artifact unpacked or failed, a component failed), printed as the
// run's report shows it; a download is no such step.
void printUpdateStep(const zkreport::StepRecord& step, HostLoop& loop);

// An update run as it ended.
struct UpdateOutcome {
    int code = -1;  // the run's component event (zko::ComponentEventCode); -1 no outcome in time
    std::vector<std::string> selected;          // the components the run was given
    std::map<std::string, std::string> before;  // their installed versions before, or "(none)"
    // The run's report, when it wrote one (`reported`); else only its notes, made of the log's
    // last lines.
    bool reported = false;
    zkreport::RunReport report;
};

// What `zkhost update` prints of the run, with the installed versions after it as the next start
// of the host sees them in `componentRegistry`; returns its exit code.
int reportUpdate(const UpdateOutcome& outcome, const std::string& componentRegistry,
                 int timeoutSeconds);

}  // namespace zkhost
