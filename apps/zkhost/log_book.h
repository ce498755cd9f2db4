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
    void write(int level, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (observer_ || tap_) {
            const size_t pos = line.find("- ");
            std::string message = pos == std::string::npos ? line : line.substr(pos + 2);
            if (!message.empty() && message.back() == '\n')
                message.pop_back();
            if (tap_)
                tap_(message);
            if (observer_)
                observer_(level, message);
        }
        if (level > level_)
            return;
        if (out_.is_open()) {
            out_ << line;
            out_.flush();
        } else {
            std::fputs(line.c_str(), stderr);
        }
        if (level <= 5) {
            recent_.push_back(line);
            if (recent_.size() > 50)
                recent_.pop_front();
        }
    }
    std::vector<std::string> recent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {recent_.begin(), recent_.end()};
    }

private:
    const int level_;
    std::function<void(int, const std::string&)> observer_;
    std::function<void(const std::string&)> tap_;
    std::mutex mutex_;
    std::ofstream out_;
    std::deque<std::string> recent_;
};

}  // namespace zkhost
