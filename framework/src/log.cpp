#include "zko/log.h"

#include <pthread.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#endif
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "zko/strings.h"
#include "zko/version.h"

namespace zko {

// A message is enabled when its level is at or below this: with 5, level 5 passes and 6 is
// dropped. A Log compares once, in its constructor, so a later change does not reach objects
// already built.
int g_level = 5;

namespace {

struct SinkState {
    std::recursive_mutex mutex;  // recursive: a sink that logs itself must not deadlock
    LogSink sink;
};

// Never destroyed, so statements made during static destruction still find it.
SinkState& sinkState() {
    static SinkState* state = new SinkState;
    return *state;
}

void writeToStandardError(int, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The calling thread's id, asked of the kernel once per thread. A forked child starts with the
// cache of the thread that forked, so the fork handler clears it there.
thread_local long t_threadId = 0;

// Runs in the child on the thread that forked, the only one existing there, so clearing that
// thread's copy is enough.
void forgetThreadId() {
    t_threadId = 0;
}

long currentThreadId() {
    if (t_threadId == 0) {
#ifdef _WIN32
        (void)forgetThreadId;  // no fork on Windows
        t_threadId = static_cast<long>(::GetCurrentThreadId());
#else
        static const int handler = ::pthread_atfork(nullptr, nullptr, forgetThreadId);
        (void)handler;
#endif
#if defined(_WIN32)
#elif defined(SYS_gettid)
        t_threadId = static_cast<long>(::syscall(SYS_gettid));
#else
        t_threadId = static_cast<long>(::getpid());
#endif
    }
    return t_threadId;
}

// The local date and time of the second last formatted, per thread: most lines of a busy moment
// share it.
struct FormattedSecond {
    // Differs from any present-day time, so a thread's first call formats.
    time_t second = -1;
    char text[48] = {};
    size_t length = 0;
};
thread_local FormattedSecond t_second;

std::string localTimeWithMilliseconds() {
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
    const time_t t = static_cast<time_t>(seconds.count());
    FormattedSecond& cached = t_second;
    if (cached.second != t) {
        struct tm local;
#ifdef _WIN32
        if (::localtime_s(&local, &t) != 0)
#else
        if (!::localtime_r(&t, &local))
#endif
            return std::string();
        cached.length = std::strftime(cached.text, sizeof cached.text, "%Y-%m-%d %H:%M:%S", &local);
        cached.second = t;
    }
    char millisText[8];
    std::snprintf(millisText, sizeof millisText, ".%03ld", millis);
    std::string result(cached.text, cached.length);
    result += millisText;
    return result;
}

}  // namespace

void setLogSink(LogSink sink) {
    SinkState& state = sinkState();
    // doLog holds this lock while delivering, so another thread's line in progress is finished
    // before the sink changes. An empty sink brings standard error back.
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.sink = std::move(sink);
}

Log::Log(int level, const char*, const void*) : level_(level), enabled_(level <= g_level) {}

void Log::doLog() {
    if (!enabled_ || line_.empty())
        return;
    SinkState& state = sinkState();
    {
        std::lock_guard<std::recursive_mutex> lock(state.mutex);
        if (state.sink)
            state.sink(level_, line_);
        else
            writeToStandardError(level_, line_);
    }
    // Without this, the next line would repeat the delivered one.
    line_.clear();
}

Log& Log::operator<<(const char* text) {
    // Appending a null pointer to a std::string is undefined, so null adds nothing.
    if (enabled_ && text)
        line_ += text;
    return *this;
}
Log& Log::operator<<(const std::string& text) {
    if (enabled_)
        line_ += text;
    return *this;
}
Log& Log::operator<<(const wxString& text) {
    if (enabled_)
        line_ += toAnsi(text);
    return *this;
}
Log& Log::operator<<(const wchar_t* text) {
    if (enabled_)
        line_ += toAnsi(text);
    return *this;
}
Log& Log::operator<<(char c) {
    if (enabled_)
        line_ += c;
    return *this;
}
Log& Log::operator<<(bool value) {
    if (enabled_)
        line_ += value ? '1' : '0';
    return *this;
}
Log& Log::operator<<(int value) {
    if (enabled_)
        line_ += std::to_string(value);
    return *this;
}
Log& Log::operator<<(unsigned value) {
    if (enabled_)
        line_ += std::to_string(value);
    return *this;
}
Log& Log::operator<<(long value) {
    if (enabled_)
        line_ += std::to_string(value);
    return *this;
}
Log& Log::operator<<(unsigned long value) {
    if (enabled_)
        line_ += std::to_string(value);
    return *this;
}
Log& Log::operator<<(long long value) {
    if (enabled_)
        line_ += std::to_string(value);
    return *this;
}
Log& Log::operator<<(unsigned long long value) {
    if (enabled_)
        line_ += std::to_string(value);
    return *this;
}
Log& Log::operator<<(const Version& version) {
    if (enabled_)
        line_ += version.toString();
    return *this;
}
Log& Log::operator<<(LogLevel level) {
    if (enabled_)
        line_ += std::to_string(level.value);
    return *this;
}
Log& Log::operator<<(ThreadType thread) {
    // The value is only a switch: the id printed is the calling thread's.
    if (enabled_ && thread.value != 0)
        line_ += std::to_string(currentThreadId());
    return *this;
}
Log& Log::operator<<(TimeType time) {
    if (enabled_ && time.value != 0)
        line_ += localTimeWithMilliseconds();
    return *this;
}
Log& Log::operator<<(LogFlush) {
    if (enabled_) {
        // Added before doLog, so flushing an otherwise empty line still delivers a bare newline.
        line_ += '\n';
        doLog();
    }
    return *this;
}

}  // namespace zko
