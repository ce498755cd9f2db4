/*
 * Checks log statements through a sink that the fixture installs: logLine and zko::Log hand
 * finished lines to it, and the tests compare what has arrived in captured_ and levels_. Level and
 * sink are process-wide state, so SetUp and TearDown set them anew around each test. parseLine
 * takes a line apart where thread id and time rule out a plain comparison. The last test removes
 * the sink and reads standard error instead.
 */
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zko/log.h"
#include "zko/version.h"

namespace {

// Splits "LEVEL TID-YYYY-MM-DD HH:MM:SS.mmm- MESSAGE" into its parts; false when the line has
// another form.
struct Parsed {
    std::string level;
    long thread = 0;
    std::string message;
};

// An empty string is refused explicitly because find_first_not_of finds nothing wrong with it,
// while std::stol in parseLine throws when it gets no digit.
bool isDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Fills out step by step, so after false it may already hold the level or thread of the refused
// line. For a line that begins "5 12-", blank is 1 and dash is 4, which gives level "5" and thread
// 12.
bool parseLine(const std::string& line, Parsed* out) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return false;
    out->level = line.substr(0, blank);
    // The search starts behind the blank so that the minus sign of a level such as -1 is not taken
    // for the dash that ends the thread id.
    const size_t dash = line.find('-', blank + 1);
    if (dash == std::string::npos)
        return false;
    const std::string thread = line.substr(blank + 1, dash - blank - 1);
    if (!isDigits(thread))
        return false;
    out->thread = std::stol(thread);
    const std::string pattern = "dddd-dd-dd dd:dd:dd.ddd- ";
    // The pattern has 25 characters, and this check keeps the index in the loop inside the line. A
    // line that ends right after the pattern passes with an empty message.
    if (line.size() < dash + 1 + pattern.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = line[dash + 1 + i];
        if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != pattern[i])
            return false;
    }
    // The line end stays in the message if the caller passed it: captured_ still has it, lines
    // from std::getline do not.
    out->message = line.substr(dash + 1 + pattern.size());
    return true;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        zko::g_level = 5;
        // The lambda holds this, so the sink has to be removed before the fixture is destroyed,
        // which TearDown does. Lines are joined without a separator; a line break in captured_
        // comes from the log itself.
        zko::setLogSink([this](int level, const std::string& line) {
            levels_.push_back(level);
            captured_ += line;
        });
    }
    void TearDown() override {
        zko::setLogSink(nullptr);
        zko::g_level = 5;
    }

    std::vector<int> levels_;
    std::string captured_;
};

TEST_F(LogTest, StatementFormByteForByte) {
    zko::logLine(5, "Try to open SimpleVersion file ", std::string("/x/simpleversion"));
    Parsed p;
    ASSERT_TRUE(parseLine(captured_, &p)) << captured_;
    EXPECT_EQ(p.level, "5");
    EXPECT_EQ(p.thread, static_cast<long>(::syscall(SYS_gettid)));
    EXPECT_EQ(p.message, "Try to open SimpleVersion file /x/simpleversion\n");
    // The time is the local time of the statement, to the millisecond.
    const time_t now = ::time(nullptr);
    struct tm local;
    ASSERT_TRUE(::localtime_r(&now, &local));
    char year[8];
    std::strftime(year, sizeof year, "%Y-", &local);
    // Level 5 has no sign, so the first dash ends the thread id and the five characters behind it
    // are the year with its dash.
    EXPECT_EQ(captured_.substr(captured_.find('-') + 1, 5), year);
    EXPECT_EQ(levels_, std::vector<int>{5});
}

TEST_F(LogTest, PiecesPrintWithoutSeparators) {
    zko::Log log(3, "");
    log << "a" << std::string("b") << wxString(L"\u00e9") << L"\u4e2d" << 'c' << true << false << -4
        << 5u << -6L << 7UL << -8LL << 9ULL << zko::Version(1, -2, 3, 4) << zko::LogLevel{-3}
        << static_cast<const char*>(nullptr);
    // After the c, the pieces are 1 and 0 for the two bools, -4, 5, -6, 7, -8, 9, the version
    // 1.-2.3.4 and the level -3. The null pointer adds nothing.
    EXPECT_EQ(log.text(),
              "ab\xc3\xa9\xe4\xb8\xad"
              "c10-45-67-891.-2.3.4-3");
    // The whole chain reaches the sink as one call, hence the single 3 in levels_. It has no
    // level, thread or time in front, unlike a line from logLine.
    log << zko::endl;
    EXPECT_EQ(captured_,
              "ab\xc3\xa9\xe4\xb8\xad"
              "c10-45-67-891.-2.3.4-3\n");
    EXPECT_EQ(levels_, std::vector<int>{3});
}

TEST_F(LogTest, StatementsAboveTheLevelWriteNothing) {
    zko::logLine(6, "hidden");
    zko::Log log(7, "");
    EXPECT_FALSE(log.enabled());
    log << "hidden" << 1 << zko::ThreadType{1} << zko::TimeType{1};
    EXPECT_EQ(log.text(), "");
    log << zko::endl;
    log.doLog();
    EXPECT_EQ(captured_, "");

    // A statement is written when its number is not above g_level, so equality passes: 7 at level
    // 7 and 0 at level 0. Negative numbers pass even at 0.
    zko::g_level = 7;
    zko::logLine(7, "shown");
    EXPECT_NE(captured_.find("shown\n"), std::string::npos);
    zko::g_level = 0;
    zko::logLine(1, "hidden");
    zko::logLine(0, "zero");
    zko::logLine(-1, "negative");
    EXPECT_EQ(captured_.find("hidden"), std::string::npos);
    EXPECT_NE(captured_.find("- zero\n"), std::string::npos);
    EXPECT_NE(captured_.find("-1 "), std::string::npos);
}

TEST_F(LogTest, LinesOfSeveralThreadsStayWhole) {
    // A slow sink that writes one character at a time: without the lock lines would interleave.
    std::string out;
    // The sink refers to the local variable out, so no thread may still log when the test body
    // ends; the joins below see to that.
    zko::setLogSink([&out](int, const std::string& line) {
        for (char c : line) {
            out += c;
            if (c == ' ')
                std::this_thread::yield();
        }
    });
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread spins until go is set, so they start logging together and not one by one as
        // they are created.
        threads.emplace_back([t, &go] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kLines; ++i)
                zko::logLine(5, "thread ", t, " line ", i, " end");
        });
    }
    go.store(true);
    for (std::thread& th : threads)
        th.join();

    // next[t] is the line number expected from thread t, so a lost, repeated or reordered line
    // shows up as a mismatch.
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        Parsed p;
        ASSERT_TRUE(parseLine(line, &p)) << line;
        int t = -1;
        int i = -1;
        char end[8] = {};
        ASSERT_EQ(std::sscanf(p.message.c_str(), "thread %d line %d %3s", &t, &i, end), 3) << line;
        // This must come before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_STREQ(end, "end");
        EXPECT_EQ(i, next[t]++);  // each thread's lines whole and in its order
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogTest, DefaultSinkIsStandardError) {
    zko::setLogSink(nullptr);
    ::testing::internal::CaptureStderr();
    zko::logLine(5, "to stderr");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("- to stderr\n"), std::string::npos) << err;
}

}  // namespace
