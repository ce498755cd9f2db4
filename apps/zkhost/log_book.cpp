/*
 * Drops lines above level_, writes the others to the file or else standard error, and remembers
 * the last 50 of level 5 or lower; one mutex covers write() and recent().
 */
#include "apps/zkhost/log_book.h"

#include <cstdio>

namespace zkhost {

void LogBook::write(int level, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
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

std::vector<std::string> LogBook::recent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {recent_.begin(), recent_.end()};
}

}  // namespace zkhost
