#pragma once
// What zkhost learns of a check and of an update run: the run report that the service writes
// into the working directory (docs/run-report.md), rewritten while the run goes on and once,
// durably, at its end. zkhost reads it, never the service's log lines: the steps it prints as a
// run goes on, the downloads of the progress line, the reasons of a failure, the warnings.
// Main thread only.

#include <string>
#include <vector>

#include "report/run_report.h"

namespace zkhost {

class RunFollower {
public:
    // Follows the reports written from now on in `workingDirectory`: one there already is not
    // this command's.
    explicit RunFollower(std::string workingDirectory);

    // Reads the report again when it was replaced since the last read. True when a report was
    // read now.
    bool poll();
    // The last report of this command read so far, or null for none. A check's report stays
    // here until the update run's replaces it.
    const zkreport::RunReport* latest() const { return read_ ? &report_ : nullptr; }
    // The steps of the latest report not taken before, in order.
    std::vector<zkreport::StepRecord> takeSteps();

private:
    std::string working_;
    unsigned long long identity_ = 0;
    bool read_ = false;
    zkreport::RunReport report_;
    std::string taken_;  // which report the steps were taken of: its run and start
    size_t stepsTaken_ = 0;
};

}  // namespace zkhost
