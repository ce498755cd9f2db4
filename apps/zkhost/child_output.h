#pragma once
// Where the output of zkhost's child processes (the extraction tool) goes.

#include <string>

namespace zkhost {

// Child processes inherit descriptors 1 and 2: their output goes to the log file, or nowhere
// when the log is standard error, never into what zkhost prints. zkhost's own streams move to
// copies of the original descriptors first.
void keepChildOutputAway(const std::string& logFile);

}  // namespace zkhost
