#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zko/log.h"
#include "zko/version.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        zko::g_level = 5;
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
    const std::regex form(
        "5 ([0-9]+)-[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}- "
        "Try to open SimpleVersion file /x/simpleversion\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(captured_, match, form)) << captured_;
    EXPECT_EQ(std::stol(match[1]), static_cast<long>(::syscall(SYS_gettid)));
    EXPECT_EQ(levels_, std::vector<int>{5});
}

TEST_F(LogTest, PiecesPrintWithoutSeparators) {
    zko::Log log(3, "");
    log << "a" << std::string("b") << wxString(L"\u00e9") << L"\u4e2d" << 'c' << true << false << -4
        << 5u << -6L << 7UL << -8LL << 9ULL << zko::Version(1, -2, 3, 4) << zko::LogLevel{-3}
        << static_cast<const char*>(nullptr);
    EXPECT_EQ(log.text(),
              "ab\xc3\xa9\xe4\xb8\xad"
              "c10-45-67-891.-2.3.4-3");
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

    const std::regex form("5 [0-9]+-[0-9: .-]+- thread ([0-9]+) line ([0-9]+) end");
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its order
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
