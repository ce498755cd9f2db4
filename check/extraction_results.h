#pragma once
// What the check's extractions leave in the update working directory: the file "simpleversion"
// (from the version-list archive) and the directory "registry" (from the registry archive). Only
// what the current extraction wrote may be read, so an earlier check's result is removed before
// the tool runs, and a tool that ends with exit code 0 but left no result has failed.
// Main thread only.

#include <string>

// Full path of the result of the version-list (true) or the registry (false) extraction.
std::string extractionResultPath(const std::string& workingDirectory, bool simpleVersion);

// Removes an earlier extraction's result of that archive (a symbolic link is removed, never
// followed). True when nothing of it is left; false, with one log line at level 5 naming the path,
// when it could not be removed.
bool removePreviousExtractionResult(const std::string& workingDirectory, bool simpleVersion);

// True when the result is there: a regular file "simpleversion", a directory "registry".
bool extractionResultPresent(const std::string& workingDirectory, bool simpleVersion);

// Why a run of the extraction tool `tool` failed, for a log line: that it could not be run, with
// the system's reason (startError, an error number), or how it ended (status: its exit code with
// its meaning, docs/archive-tools.md, or minus the signal that ended it), followed by what it
// wrote to its standard error (its lines joined by "; ", each made printable, at most eight).
std::string extractionFailureCause(const std::string& tool, int status,
                                   const std::string& errorOutput, int startError);
