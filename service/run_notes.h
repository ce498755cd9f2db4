#pragma once
// The lines that tell the user why a check or an update run failed: written to the log (level 5)
// and kept, in order, for the run's report (docs/run-report.md, "notes"), so that a host learns
// them from the report and never from the log. Main thread only: a download thread's lines
// reach the main thread with its outcome and are noted there (noteLine()).

#include <string>
#include <vector>

#include "causes/notes.h"
#include "report/run_report.h"
#include "zko/log.h"

namespace zkservice {

// The line made of `pieces`, as a log statement makes it (whatever the log's level).
template <class... Pieces>
std::string lineOf(const Pieces&... pieces) {
    zko::Log words(0, "");
    (words << ... << pieces);
    return words.text();
}

// Logs the line made of `pieces` at level 5, whatever the log's level, and keeps it.
template <class... Pieces>
void logReason(const Pieces&... pieces) {
    const std::string line = lineOf(pieces...);
    zko::logLine(5, line);
    zkcauses::noteLine(line);
}

// The same for a warning.
template <class... Pieces>
void logWarning(const Pieces&... pieces) {
    const std::string line = lineOf(pieces...);
    zko::logLine(5, line);
    zkcauses::noteWarning(line);
}

// Writes the run report into the host's working directory: the report of a run under way
// (`running`) unsynced, else durably. A report that cannot be written is logged (level 7) and
// changes nothing of the run.
void writeReport(zkreport::RunReport& report, bool running);

}  // namespace zkservice
