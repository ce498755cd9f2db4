// The shell launch: how the parameter text is split, that the program really starts with those
// arguments, without a shell and without leaving a child behind, and the error codes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/win32.h"
#include "testing/http/loopback.h"

namespace {

using zkplatform::splitCommandLine;

struct SplitCase {
    const wchar_t* text;
    std::vector<std::wstring> expected;
};

TEST(CommandLine, SplitsLikeAWindowsCommandLine) {
    const SplitCase cases[] = {
        {L"", {}},
        {L"  \t ", {}},
        {L"a b\tc", {L"a", L"b", L"c"}},
        {L"\"a b\" c", {L"a b", L"c"}},
        {L"x\"y z\"w", {L"xy zw"}},
        {L"\"\"", {L""}},
        {L"a \"\" b", {L"a", L"", L"b"}},
        {L"a\\\\b", {L"a\\\\b"}},        // backslashes not before a quote stay
        {L"a\\\"b", {L"a\"b"}},          // \" is a literal quote
        {L"a\\\\\"b c\"", {L"a\\b c"}},  // \\" is one backslash and a quote that groups
        {L"a\\\\\\\"b", {L"a\\\"b"}},    // \\\" is a backslash and a literal quote
        {L"\"unclosed part", {L"unclosed part"}},
        // The extraction tool's parameters: the destination ends with a backslash and is not
        // closed by a quote.
        {L" x -o+ \"/w/a b/0.rar\" \"/w/a b\\", {L"x", L"-o+", L"/w/a b/0.rar", L"/w/a b\\"}},
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(splitCommandLine(c.text), c.expected) << c.text;
    EXPECT_TRUE(splitCommandLine(nullptr).empty());
}

// The command line of a child on Windows: every argument list splits back into itself, and an
// argument is quoted only when it must be.
TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
    const std::vector<std::vector<std::wstring>> lists = {
        {L"plain", L"-o+"},
        {L"two words", L"", L"tab\there"},
        {L"C:\\Program Files\\app\\", L"C:\\dir\\"},
        {L"a \"quoted\" word", L"back\\\\slashes\\\\\"quote", L"\\\""},
        {L"x -o+ \"A\" \"D\\", L"%PATH% & | < > ^"},
    };
    for (const std::vector<std::wstring>& args : lists) {
        const std::wstring line = zkplatform::joinCommandLine(args);
        EXPECT_EQ(splitCommandLine(line.c_str()), args) << line;
    }
    EXPECT_EQ(zkplatform::joinCommandLine({L"unrar", L"x", L"C:\\a\\b.rar"}),
              L"unrar x C:\\a\\b.rar");
    EXPECT_EQ(zkplatform::joinCommandLine({L"C:\\x y\\"}), L"\"C:\\x y\\\\\"");
}

class ShellLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        directory = httptest::makeTempDirectory("zk-shell-");
        ASSERT_FALSE(directory.empty());
        output = directory + "/out";
    }
    void TearDown() override { httptest::removeTree(directory); }

    // What the helper wrote: parent id, working directory, arguments. Waits for it to appear.
    std::vector<std::string> readOutput() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (access(output.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(output, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        std::vector<std::string> parts;
        std::string text = all.str();
        size_t start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\0') {
                parts.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        return parts;
    }

    static std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

    std::string directory;
    std::string output;
    const std::string helper = ZK_ARGV_DUMP;
};

intptr_t launched(zkplatform::HINSTANCE result) {
    return reinterpret_cast<intptr_t>(result);
}

// True when this process has no child that ended without being reaped.
bool noZombieChild() {
    siginfo_t info{};
    const int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return (r < 0 && errno == ECHILD) || (r == 0 && info.si_pid == 0);
}

TEST_F(ShellLaunch, StartsTheProgramWithItsArgumentsAndNoShell) {
    // Shell syntax in the parameters must arrive as plain text.
    const std::wstring parameters =
        L"\"" + wide(output) + L"\" x -o+ \"a b\" ;echo $(id) `id` 'q' > /tmp/no \"d\\";
    for (const wchar_t* verb : {L"runas", L"open", static_cast<const wchar_t*>(nullptr)}) {
        unlink(output.c_str());
        const auto result = zkplatform::ShellExecuteW(nullptr, verb, wide(helper).c_str(),
                                                      parameters.c_str(), nullptr, SW_HIDE);
        EXPECT_GT(launched(result), 32);
        const std::vector<std::string> got = readOutput();
        ASSERT_GE(got.size(), 2u);
        // Started through a double fork: the program's parent is not this process.
        EXPECT_NE(got[0], std::to_string(getpid()));
        const std::vector<std::string> arguments(got.begin() + 2, got.end());
        const std::vector<std::string> expected{"x",    "-o+", "a b", ";echo",   "$(id)",
                                                "`id`", "'q'", ">",   "/tmp/no", "d\\"};
        EXPECT_EQ(arguments, expected);
        EXPECT_TRUE(noZombieChild());
    }
}

TEST_F(ShellLaunch, RunsInTheGivenDirectoryAndFindsBareNamesOnThePath) {
    const auto result =
        zkplatform::ShellExecuteA(nullptr, "open", helper.c_str(), ("\"" + output + "\"").c_str(),
                                  directory.c_str(), SW_HIDE);
    EXPECT_GT(launched(result), 32);
    const std::vector<std::string> got = readOutput();
    ASSERT_GE(got.size(), 2u);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(directory.c_str(), resolved), nullptr);
    EXPECT_EQ(got[1], resolved);

    // "true" has no directory part: it is looked up on PATH.
    EXPECT_GT(launched(zkplatform::ShellExecuteA(nullptr, "open", "true", "", nullptr, SW_HIDE)),
              32);
    EXPECT_TRUE(noZombieChild());
}

TEST_F(ShellLaunch, ReportsWhyAProgramDidNotStart) {
    const std::string plainFile = directory + "/not-executable";
    std::ofstream(plainFile) << "data";
    chmod(plainFile.c_str(), 0644);
    struct Case {
        const char* verb;
        std::string file;
        const char* workingDirectory;
        intptr_t expected;
    };
    const Case cases[] = {
        {"open", plainFile, nullptr, zkplatform::kShellAccessDenied},
        {"runas", directory + "/missing", nullptr, zkplatform::kShellFileNotFound},
        {"runas", "no-such-program-anywhere", nullptr, zkplatform::kShellFileNotFound},
        {"runas", "", nullptr, zkplatform::kShellFileNotFound},
        {"open", plainFile + "/below-a-file", nullptr, zkplatform::kShellPathNotFound},
        {"open", helper, "/no/such/directory", zkplatform::kShellPathNotFound},
        {"print", helper, nullptr, zkplatform::kShellNoAssociation},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(launched(zkplatform::ShellExecuteA(nullptr, c.verb, c.file.c_str(), "",
                                                     c.workingDirectory, SW_HIDE)),
                  c.expected)
            << c.verb << " " << c.file;
    }
    EXPECT_TRUE(noZombieChild());
}

}  // namespace
