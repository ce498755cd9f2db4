#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <wx/string.h>

namespace zko {

struct Version;

// Statements whose level is above g_level are not written. Default 5.
extern int g_level;

// Prefix pieces of a log statement (see docs/internals/logging.md for what they print).
struct LogLevel {
    int32_t value;
};
struct ThreadType {
    int32_t value;  // 1: the id of the calling thread
};
struct TimeType {
    int32_t value;  // 1: local time with milliseconds
};
// Ends a statement: appends the end of line and hands the line to the sink.
struct LogFlush {};
constexpr LogFlush endl{};

// Receives every finished line (with its end of line) and the statement's level. Called under a
// lock, so lines of several threads never interleave.
using LogSink = std::function<void(int level, const std::string& line)>;
// Installs the sink; an empty sink restores the default, standard error.
void setLogSink(LogSink sink);

// One log statement. Pieces are appended without separators; nothing is appended or written when
// the statement's level is above g_level.
class Log {
public:
    Log(int level, const char* tag, const void* formatters = nullptr);
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool enabled() const { return enabled_; }
    // Hands the line to the sink.
    void doLog();

    Log& operator<<(const char* text);
    Log& operator<<(const std::string& text);
    Log& operator<<(const wxString& text);
    Log& operator<<(const wchar_t* text);
    Log& operator<<(char c);
    Log& operator<<(bool value);  // "1" or "0"
    Log& operator<<(int value);
    Log& operator<<(unsigned value);
    Log& operator<<(long value);
    Log& operator<<(unsigned long value);
    Log& operator<<(long long value);
    Log& operator<<(unsigned long long value);
    Log& operator<<(const Version& version);  // "a.b.c.d"
    Log& operator<<(LogLevel level);
    Log& operator<<(ThreadType thread);
    Log& operator<<(TimeType time);
    Log& operator<<(LogFlush);

    const std::string& text() const { return line_; }

private:
    int level_;
    bool enabled_;
    std::string line_;
};

// The whole statement form in one call:
//   Log(level, "") << LogLevel{level} << " " << ThreadType{1} << "-" << TimeType{1} << "- "
//                  << pieces... << endl
template <class... Pieces>
void logLine(int level, const Pieces&... pieces) {
    if (level > g_level)
        return;
    Log log(level, "");
    log << LogLevel{level} << " " << ThreadType{1} << "-" << TimeType{1} << "- ";
    (log << ... << pieces);
    log << endl;
}

}  // namespace zko
