#pragma once
// The run report that the update service leaves in the working directory after each check and
// update run (docs/run-report.md), as zkhost reads it for --json.

#include <string>
#include <utility>
#include <vector>

namespace zkreport {
struct RunReport;
}

namespace zkhost {

struct StatusFacts;

// The report's text, or empty when there is none.
std::string readRunReportText(const std::string& workingDirectory);
// Which report file is there now (its inode, change time and size: every report is a new file
// renamed into place); 0 for none.
unsigned long long runReportIdentity(const std::string& workingDirectory);

// What the completed check of `report` offers: each component's id and version, and whether
// they were read from a registry (else from the version list alone, which then matched the
// installed components). False when `report` is no report of a completed check.
bool offeredByCheck(const zkreport::RunReport& report,
                    std::vector<std::pair<std::string, std::string>>* offered, bool* fromRegistry);

// update: what the clean-up of the store after the run removed, from the run's report (none
// when `before`, the runReportIdentity() before the run, is still the report).
void printStoreCleanup(const std::string& workingDirectory, unsigned long long before);

// Standard output as --json wants it: while held, what zkhost prints for a human goes nowhere;
// release() gives standard output back. Standard error is left alone.
class JsonOutput {
public:
    explicit JsonOutput(bool enabled);
    ~JsonOutput();
    JsonOutput(const JsonOutput&) = delete;
    JsonOutput& operator=(const JsonOutput&) = delete;

    bool enabled() const { return enabled_; }
    // Gives standard output back (once).
    void release();

    // check --json, update --json: the report of this run, or null when the run wrote none (no
    // outcome in time, say), then a newline. `before` is runReportIdentity() before the run.
    void printRunReport(const std::string& workingDirectory, unsigned long long before);
    // status --json: what status reports and the last report.
    void printStatus(const StatusFacts& facts, const std::string& workingDirectory);

private:
    bool enabled_;
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace zkhost
