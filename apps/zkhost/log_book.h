#pragma once
// zkhost's log: where the lines of the service and of zkhost go.

#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zkhost {

// The log sink: the configured file or standard error, plus the recent lines for error reports.
// zkhost writes the lines and never reads them: what a run did comes from its report.
class LogBook {
public:
    LogBook(const std::string& file, int level) : level_(level) {
        if (!file.empty())
            out_.open(file, std::ios::app);
    }
    bool fileOk() const { return out_.is_open(); }
    // Writes one line of the log (any thread).
    void write(int level, const std::string& line);
    // The last lines of level 5 or lower.
    std::vector<std::string> recent();

private:
    const int level_;
    std::mutex mutex_;
    std::ofstream out_;
    std::deque<std::string> recent_;
};

}  // namespace zkhost
