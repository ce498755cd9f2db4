#pragma once
// The lines that tell the user why a check or an update run failed: written to the log (level 5)
// and kept, in order, for the run's report (docs/run-report.md, "notes"), so that a host learns
// them from the report and never from the log. Main thread only: a download thread's lines
// reach the main thread with its outcome and are noted there (noteLine()).

#include <string>
#include <vector>

#include "causes/notes.h"
#include "zko/log.h"

namespace zkservice {

// Logs the line made of `pieces` at level 5, whatever the log's level, and keeps it.
template <class... Pieces>
void logReason(const Pieces&... pieces) {
    zko::Log words(0, "");
    (words << ... << pieces);
    zko::logLine(5, words.text());
    zkcauses::noteLine(words.text());
}

// The same for a warning.
template <class... Pieces>
void logWarning(const Pieces&... pieces) {
    zko::Log words(0, "");
    (words << ... << pieces);
    zko::logLine(5, words.text());
    zkcauses::noteWarning(words.text());
}

}  // namespace zkservice
