// What the benchmark programs share: numbers from the environment, files of random bytes, and
// the output of the results apart from the children's.
#pragma once

#include <ext/stdio_filebuf.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <random>
#include <string>

namespace zkbench {

// The number in the environment variable `name`; `fallback` when it is not set or empty.
int envNumber(const char* name, int fallback);

// Writes `bytes` random bytes (from `random`) to `path`.
void writeRandom(const std::string& path, size_t bytes, std::mt19937_64& random);

// From its construction on, standard output goes to /dev/null (the children's output, the
// library's chatter); out() writes to the original standard output, for the results.
class ResultsOutput {
public:
    ResultsOutput();
    ResultsOutput(const ResultsOutput&) = delete;
    ResultsOutput& operator=(const ResultsOutput&) = delete;
    // False when standard output could not be moved aside.
    bool ok() const { return buffer_ != nullptr; }
    std::ostream& out() { return out_; }

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::ostream out_{nullptr};
};

}  // namespace zkbench
