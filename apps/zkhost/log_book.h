#pragma once
// zkhost's log: where the lines of the service and of zkhost go.

#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zkhost {

// The log sink: the configured file or standard error, plus the recent lines for error reports.
class LogBook {
public:
    LogBook(const std::string& file, int level) : level_(level) {
        if (!file.empty())
            out_.open(file, std::ios::app);
    }
    bool fileOk() const { return out_.is_open(); }
    // Sees the message of every line, whatever the configured level (any thread, under the lock).
    void setObserver(std::function<void(int level, const std::string& message)> observer) {
        std::lock_guard<std::mutex> lock(mutex_);
        observer_ = std::move(observer);
    }
    // Sees the message of every line as well, for the whole run (any thread, under the lock).
    void setTap(std::function<void(const std::string& message)> tap) {
        std::lock_guard<std::mutex> lock(mutex_);
        tap_ = std::move(tap);
    }
    // Writes one line of the log (any thread).
    void write(int level, const std::string& line);
    // The last lines of level 5 or lower.
    std::vector<std::string> recent();

private:
    const int level_;
    std::function<void(int, const std::string&)> observer_;
    std::function<void(const std::string&)> tap_;
    std::mutex mutex_;
    std::ofstream out_;
    std::deque<std::string> recent_;
};

}  // namespace zkhost
