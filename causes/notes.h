#pragma once
// The lines that tell the user why a check or an update run failed, kept, in order, for the
// run's report (docs/run-report.md, "notes") as they are logged (service/run_notes.h logs and
// keeps them). Main thread only. Needs nothing but the standard library.

#include <string>
#include <vector>

namespace zkcauses {

// Where the lines go from now on: the notes, and the warnings (what the user must know although
// nothing failed); null keeps none (between runs).
void keepNotes(std::vector<std::string>* notes, std::vector<std::string>* warnings);

// Keeps no more lines in `notes` if they go there now (its owner goes).
void dropNotes(const std::vector<std::string>* notes);

// Keeps one line that was logged already.
void noteLine(const std::string& line);
// Keeps one warning line that was logged already (a note as well).
void noteWarning(const std::string& line);

}  // namespace zkcauses
