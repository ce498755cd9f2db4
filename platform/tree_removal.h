#pragma once
// Removing files and directory trees without waiting for the file system.

#include <string>
#include <vector>

class wxProcess;

namespace zkplatform {

// Removes the files and directory trees at `paths` in a child process: the caller goes on at
// once. (Removing thousands of files that have reached the disk takes seconds on a file system
// that discards freed blocks.) Symbolic links are removed, never followed. The child is started
// with executeArgumentsAsync, so an ObservedProcess learns its end from the event loop (exit
// code 0: everything is gone). Returns the child's process id, 0 when nothing was started.
long removeTreesAsync(const std::vector<std::string>& paths, wxProcess* process);

}  // namespace zkplatform
