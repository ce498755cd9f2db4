// Running the peer programs of the benchmarks (curl, the extraction tool, the publisher).
#pragma once

#include <string>
#include <vector>

namespace zkbench {

// Runs argv[0] with its arguments, standard input, output and error to /dev/null; the exit code,
// or -1.
int runQuiet(const std::vector<std::string>& argv);

}  // namespace zkbench
