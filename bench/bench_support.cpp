/*
 * Reads numeric settings, writes random test files and keeps the results apart from other output
 * by pointing descriptor 1, which child processes inherit, at /dev/null.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace zkbench {

int envNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

void writeRandom(const std::string& path, size_t bytes, std::mt19937_64& random) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(8192);
    while (bytes > 0) {
        for (auto& word : block)
            word = random();
        // A block is 65536 bytes, so 100000 bytes take one full block and 34464 bytes of a second.
        const size_t n = std::min(bytes, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        bytes -= n;
    }
}

ResultsOutput::ResultsOutput() {
    // Text still buffered has to leave before descriptor 1 changes, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    const int results = ::dup(1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (results < 0 || devnull < 0 || ::dup2(devnull, 1) < 0)
        return;
    ::close(devnull);
    buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(results, std::ios::out);
    // rdbuf() also clears the bad state out_ has from starting without a buffer.
    out_.rdbuf(buffer_.get());
}

}  // namespace zkbench
