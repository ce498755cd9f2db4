#include "apps/zkhost/run_follower.h"

#include "apps/zkhost/report_view.h"

namespace zkhost {

RunFollower::RunFollower(std::string workingDirectory)
    : working_(std::move(workingDirectory)), identity_(runReportIdentity(working_)) {}

bool RunFollower::poll() {
    const unsigned long long now = runReportIdentity(working_);
    if (now == 0 || now == identity_)
        return false;
    zkreport::RunReport report;
    // A report that cannot be read (cut short by a crash, of another schema) is passed over:
    // the next one is read.
    if (!zkreport::fromJson(readRunReportText(working_), &report, nullptr))
        return false;
    identity_ = now;
    report_ = std::move(report);
    read_ = true;
    return true;
}

std::vector<zkreport::StepRecord> RunFollower::takeSteps() {
    std::vector<zkreport::StepRecord> steps;
    if (!read_)
        return steps;
    const std::string which =
        std::string(report_.kind == zkreport::RunKind::Check ? "check " : "update ") +
        report_.started;
    if (which != taken_) {
        taken_ = which;
        stepsTaken_ = 0;
    }
    for (size_t i = stepsTaken_; i < report_.steps.size(); ++i)
        steps.push_back(report_.steps[i]);
    stepsTaken_ = report_.steps.size();
    return steps;
}

}  // namespace zkhost
