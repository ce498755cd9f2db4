#pragma once
// What zkhost counts as progress of a check or an update, for `--timeout` (the time a run may go
// without progress): a line of the service's log, a byte more in a file of the working directory
// that zkhost is writing (a download), and a byte more read or written by one of zkhost's child
// processes (the extraction tool). The host contract hands out no progress and none may be
// added, so zkhost reads it from what it can see; the last two read /proc (Linux only: elsewhere
// only the log lines count).

#include <atomic>
#include <cstdint>
#include <string>

namespace zkhost {

class RunActivity {
public:
    explicit RunActivity(const std::string& workingDirectory);

    // A line of the service's log was made (any thread).
    void logged() { lines_.fetch_add(1, std::memory_order_relaxed); }

    // Main thread: true when anything progressed since the last call (the first call: since the
    // object was made).
    bool progressed();

private:
    std::string prefix_;  // the working directory with its trailing separator
    std::atomic<uint64_t> lines_{0};
    uint64_t lastLines_ = 0;
    uint64_t lastBytes_ = 0;
    uint64_t lastChildren_ = 0;
};

}  // namespace zkhost
