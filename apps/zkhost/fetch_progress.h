#pragma once
// What `zkhost update` fetches, shown as it goes on a terminal: a "Get: URL (size)" line when a
// download starts, and one status line, rewritten in place, with the bytes received, the total
// announced and the rate ("  24.0 KiB of 66.2 KiB  12.3 KiB/s  2 files"). Nothing of it is
// written when standard output is not a terminal, and nothing goes to the log.
//
// The host contract hands out no download progress, so it is read from what zkhost can see:
// the run's report names each download and its announced size (run_follower.h); the bytes
// received are the sizes
// of the archives "<digits>.rar" that the working directory has gained since the progress began,
// and the downloads under way are those of them this process holds open for writing
// (/proc/self/fd).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "report/run_report.h"

namespace zkhost {

class FetchProgress {
public:
    // Shows on `out` when it is a terminal (and TERM is not "dumb"); otherwise does nothing.
    FetchProgress(FILE* out, const std::string& workingDirectory);
    FetchProgress(const FetchProgress&) = delete;
    FetchProgress& operator=(const FetchProgress&) = delete;

    bool enabled() const { return enabled_; }

    // A download step of the run's report (other steps are passed over).
    void observe(const zkreport::StepRecord& download);
    // Main thread, a few times a second: prints the downloads begun since the last tick and
    // redraws the status line (erased when nothing is being fetched).
    void tick();
    // Main thread: erases the status line and prints the downloads begun, before other output;
    // the next tick draws the status line again.
    void erase();

    // "24.0 KiB", "1.5 MiB", "312 B".
    static std::string bytes(uint64_t count);

private:
    void scanOpenFiles();
    std::string statusLine();

    FILE* out_;
    bool enabled_ = false;
    std::string prefix_;  // the working directory with its trailing separator
    timespec started_{};  // archives written since then are this run's

    std::vector<std::string> pending_;           // "Get: ..." lines to print
    std::map<std::string, uint64_t> announced_;  // by URL: the size announced

    std::map<std::string, uint64_t> files_;  // by path: bytes received, every file of the run
    size_t open_ = 0;                        // files being written at the last scan
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples_;
    bool shown_ = false;  // a status line is on the terminal
    int columns_ = 80;
};

}  // namespace zkhost
