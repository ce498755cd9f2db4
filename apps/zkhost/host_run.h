#pragma once
// One run of zkhost's command: the host environment over the configured installation, the
// plug-ins loaded, the service asked to act and waited for, the plug-ins unloaded.

#include <memory>
#include <string>
#include <vector>

#include "apps/zkhost/arguments.h"
#include "apps/zkhost/host_config.h"
#include "apps/zkhost/run_output.h"

namespace zko {
class UpdateServiceApi;
}

namespace zkhost {

class FetchProgress;
class HostLoop;
class LogBook;
class RunActivity;
class RunFollower;

// A fresh installation may have no working directory yet: the check and the update create it,
// with its missing parents, before anything (the log file, say) is opened in it. Returns the line
// to log ("" when nothing was done); a directory that cannot be made is named on standard error,
// and the check then fails with the service's own cause.
std::string prepareWorkingDirectory(const Options& options, const HostConfig& config);

class HostRun {
public:
    // `loop` runs the waits, on the toolkit already started.
    HostRun(const Options& options, const HostConfig& config, HostLoop& loop);
    ~HostRun();
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    // Runs the command; returns zkhost's exit code. `workingNote` is logged first.
    int run(const std::string& workingNote);

private:
    int runCommand(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env);
    // --force: the files of the working directory that tell the service so.
    void applyForce() const;
    void configureEnvironment(hostimpl::HostEnvironment& env);
    // Runs the check and waits for its notification, until it made no progress for the
    // timeout. What the service found and why it failed are taken from the check's report.
    CheckOutcome waitForCheck(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env);
    // What the completed check of `outcome` found, from its run report.
    void readCheckReport(CheckOutcome* outcome) const;
    // Reads the run's report when it changed: the downloads it names go to the progress line,
    // and, while `printSteps_`, its other steps are printed. Main thread.
    void follow();
    // What stands for the notes of a run that left no report.
    std::vector<std::string> withoutReport() const;
    int runCheck(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env);
    // Runs a check, then the update of the ids asked for (every newer component when none),
    // and waits for the run's component event.
    int runUpdate(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env);

    const Options& options_;
    const HostConfig& config_;
    HostLoop& loop_;
    // While run() runs: the log, what the run does (for the timeout), what the update fetches.
    std::unique_ptr<LogBook> logBook_;
    std::unique_ptr<RunActivity> activity_;
    std::unique_ptr<FetchProgress> progress_;
    std::unique_ptr<RunFollower> follower_;
    bool printSteps_ = false;  // the update run's steps are printed as they come
};

}  // namespace zkhost
