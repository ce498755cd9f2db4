// The controller's extraction operations with the real extraction tool and real archives.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "check/reset_execute_window.h"
#include "platform/observed_process.h"
#include "service/update_controller.h"
#include "testing/testhost/test_host.h"
#include "testing/testhost/toolkit.h"
#include "tools/rarwriter/rar_writer.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/strings.h"

namespace {

// Registered during static initialization, before the tests run; googletest then owns the
// environment and deletes it.
const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

const std::string kUnrar = std::string(ZK_BINARY_DIR) + "/bin/unrar";

// Records the end of its child; deletes itself afterwards like every observed process.
class RecordingProcess : public zkplatform::ObservedProcess {
public:
    // Both pointers refer to locals of the test, which must outlive the process object or orphan
    // it first.
    explicit RecordingProcess(int* status, bool* deleted = nullptr)
        : status_(status), deleted_(deleted) {}
    // Lets a test see that the object has gone without touching its freed memory.
    ~RecordingProcess() override {
        if (deleted_)
            *deleted_ = true;
    }
    // The status is stored before the base method is called, because that call may delete this
    // object.
    void OnTerminate(int pid, int status) override {
        if (status_)
            *status_ = status;
        zkplatform::ObservedProcess::OnTerminate(pid, status);
    }

protected:
    // Once orphaned, the process no longer writes a status. deleted_ is kept, so the destructor
    // still reports the deletion.
    void forgetOwner() override { status_ = nullptr; }

private:
    int* status_;
    bool* deleted_;
};

// Failures are reported with EXPECT, so the path is returned even when the archive could not be
// written; the test then fails here and goes on.
std::string makeArchive(const std::string& path, const std::string& name,
                        const std::string& content) {
    zkrar::RarWriter writer;
    EXPECT_TRUE(writer.create(path));
    EXPECT_TRUE(writer.addData(name, content));
    EXPECT_TRUE(writer.close());
    return path;
}

void makeScript(const std::string& path, const std::string& body) {
    testhost::writeFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

// Counting starts at 2 because a check uses 0.rar for the version list and 1.rar for the registry.
// archiveCounter holds the number last handed out: 4 after three calls.
TEST(ArchiveExtraction, NextArchiveNamesCountUpFromTwoInTheWorkingDirectory) {
    testhost::TestHost host;
    UpdateController controller(nullptr);
    const std::string work = host.fileService->working;
    EXPECT_EQ(controller.nextArchiveName(), zko::toUnicode(work + "/2.rar"));
    EXPECT_EQ(controller.nextArchiveName(), zko::toUnicode(work + "/3.rar"));
    EXPECT_EQ(controller.nextArchiveName(), zko::toUnicode(work + "/4.rar"));
    EXPECT_EQ(controller.archiveCounter, 4);
}

TEST(ArchiveExtraction, PathsWithBlanksReachTheToolUnchanged) {
    testhost::TestHost host;
    UpdateController controller(nullptr);
    controller.unrarPath = zko::toUnicode(kUnrar);
    const std::string dir = host.root + "/with blanks";
    zko::makeDirectory(dir);
    const std::string archive = makeArchive(dir + "/an archive.rar", "simpleversion", "<x/>");
    const std::string destination = dir + "/out dir";  // missing: extractAsync creates it

    // -1000 lies outside the exit codes 0 to 255, so any other value means that OnTerminate() has
    // run.
    int status = -1000;
    // Not deleted by the test: once the child has started, the object deletes itself after the
    // child's end.
    auto* process = new RecordingProcess(&status);
    long pid = controller.extractAsync(zko::toUnicode(archive), destination, process);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testhost::runLoopUntil([&] { return status != -1000; }));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testhost::readFile(destination + "/simpleversion"), "<x/>");
    // Compares the whole line: the pid stands directly before the quoted tool path, and the text
    // ends with a backslash after the destination.
    EXPECT_EQ(host.logMessagesAt(7),
              std::vector<std::string>{"extractFile result:" + std::to_string(pid) + "\"" + kUnrar +
                                       "\" x -o+ \"" + archive + "\" \"" + destination + "\\"});
}

// The two cases set output against exit code: an error message with exit 0 must give 0, and "All
// OK" with exit 3 must give 3.
TEST(ArchiveExtraction, TheToolsExitCodeDecidesWhateverItPrints) {
    testhost::TestHost host;
    UpdateController controller(nullptr);
    struct Case {
        std::string body;
        int expected;
    } cases[] = {
        {"echo 'ERROR: all wrong' >&2; exit 0", 0},
        {"echo 'All OK'; exit 3", 3},
    };
    for (const auto& c : cases) {
        const std::string tool = host.root + "/tool.sh";
        makeScript(tool, c.body);
        controller.unrarPath = zko::toUnicode(tool);
        int status = -1000;
        ASSERT_GT(controller.extractAsync("a.rar", host.fileService->working,
                                          new RecordingProcess(&status)),
                  0);
        ASSERT_TRUE(testhost::runLoopUntil([&] { return status != -1000; }));
        EXPECT_EQ(status, c.expected) << c.body;
    }
}

// A failed check extraction names its cause after the design's line: how the tool ended with
// what it wrote to its standard error, or why it could not be run at all.
TEST(ArchiveExtraction, AFailedCheckExtractionNamesItsCause) {
    testhost::TestHost host;
    const std::string tool = host.root + "/tool";
    // Each arrange() puts a different tool at the same path, and cause is the text expected after
    // the "failed: " prefix. The second case shows how standard error is condensed: "one", a blank
    // line and "two" with a control character become "one; two?".
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string cause;
    } cases[] = {
        {"a reason on standard error",
         [&] {
             makeScript(tool, "echo 'unrar: x: write error: No space left on device' >&2; exit 5");
         },
         "the extraction tool ended with exit code 5 (a file or the destination cannot be "
         "written): unrar: x: write error: No space left on device"},
        {"several lines, one with a control character",
         [&] { makeScript(tool, "printf 'one\\n\\ntwo\\033\\n' >&2; kill -9 $$"); },
         "the extraction tool was ended by signal 9: one; two?"},
        {"not a program",
         [&] {
             // The explicit length 11 covers the four escaped bytes and the seven letters of
             // "garbage". Execute permission is set below so that the format, not the permission,
             // is what stops the launch.
             testhost::writeFile(tool, std::string("\x7f\x45\x4c\x46garbage", 11));
             chmod(tool.c_str(), 0755);
         },
         "the extraction tool " + tool + " cannot be run (Exec format error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        UpdateController controller(nullptr);
        controller.unrarPath = zko::toUnicode(tool);
        host.clearLog();
        controller.extractSimpleVersion();
        // The condition also holds at once when no extraction is under way, so a tool that cannot
        // be run does not make the wait time out.
        ASSERT_TRUE(testhost::runLoopUntil([&] { return !controller.extraction; }));
        // Other lines are logged at level 5 too, so only those starting with "Extraction of " are
        // collected; comparing the whole list also proves that the cause is logged exactly once.
        std::vector<std::string> causes;
        for (const std::string& line : host.logMessagesAt(5))
            if (line.rfind("Extraction of ", 0) == 0)
                causes.push_back(line);
        EXPECT_EQ(causes,
                  std::vector<std::string>{"Extraction of simpleversion failed: " + c.cause});
    }
}

TEST(ArchiveExtraction, ADestinationThatCannotBeCreatedStartsNothing) {
    testhost::TestHost host;
    UpdateController controller(nullptr);
    controller.unrarPath = zko::toUnicode(kUnrar);
    // A directory cannot be created below a regular file, which makes the destination impossible
    // whatever rights the test runs with.
    const std::string file = host.root + "/plain";
    testhost::writeFile(file, "x");
    int status = -1000;
    auto* process = new RecordingProcess(&status);
    // A result of 0 means that no child was started, so no OnTerminate() will come to delete the
    // process object; the test has to let it go itself at the end.
    EXPECT_EQ(controller.extractAsync("a.rar", file + "/sub", process), 0);
    EXPECT_TRUE(host.logMessages().empty());
    process->orphan();  // never started: goes at once
}

TEST(ArchiveExtraction, ElevatedLaunchStartsTheToolWithTheParametersAndLogs) {
    testhost::TestHost host;
    UpdateController controller(nullptr);
    const std::string marker = host.root + "/marker";
    const std::string tool = host.root + "/tool.sh";
    // The script writes its arguments to a temporary name and then renames it, so the marker is
    // complete as soon as it exists. Written in place, it could be read half full.
    makeScript(tool, "printf '%s|' \"$@\" > '" + marker + ".tmp'; mv '" + marker + ".tmp' '" +
                         marker + "'");
    controller.unrarPath = zko::toUnicode(tool);
    const std::string destination = host.root + "/dest";
    EXPECT_TRUE(controller.extractElevated("/w/a.rar", destination));
    // Nothing waits for the tool; it runs on its own.
    ASSERT_TRUE(testhost::runLoopUntil([&] { return zko::fileExists(marker); }, 10000));
    // printf repeats its format for each argument, so every "|" ends one: the tool received four,
    // without the quotes that the logged parameters show, and the last keeps its trailing
    // backslash.
    EXPECT_EQ(testhost::readFile(marker), "x|-o+|/w/a.rar|" + destination + "\\|");
    EXPECT_FALSE(zko::fileExists(destination));  // not created here
    EXPECT_EQ(host.logMessagesAt(7),
              std::vector<std::string>{"(promoted in win32) extractFile result= 42, cmd = " + tool +
                                       ", param =  x -o+ \"/w/a.rar\" \"" + destination + "\\"});

    // With no file at the tool's path the launch itself fails, and the result is false.
    controller.unrarPath = zko::toUnicode(host.root + "/missing-tool");
    EXPECT_FALSE(controller.extractElevated("/w/a.rar", destination));
}

TEST(ArchiveExtraction, ResetExecuteWindowOrphansRunningChildrenAndLeavesOtherWindowsAlone) {
    testhost::TestHost host;
    int status = -1000;
    bool deleted = false;
    auto* process = new RecordingProcess(&status, &deleted);
    // The child sleeps for 30 seconds but is given only 5 to disappear, so its end must come from
    // the signal. Signal 0 merely asks whether the pid exists, and an ended child keeps its pid
    // until it is reaped, so ESRCH also proves the reaping.
    const long pid = zkplatform::executeAsync("/bin/sleep 30", process);
    ASSERT_GT(pid, 0);

    // A window the platform does not know: left alone, and the enumeration goes on.
    EXPECT_TRUE(resetExecuteWindow(reinterpret_cast<zkplatform::HWND>(uintptr_t{987654}), 0));
    EXPECT_FALSE(deleted);

    // The same callback now meets the hidden window of the running child; the enumeration
    // returning true shows that the callback never stopped it.
    EXPECT_TRUE(zkplatform::EnumWindows(resetExecuteWindow, 0));
    EXPECT_TRUE(deleted);  // orphaned: gone at once, and its child got the terminate signal
    // The toolkit reaps the child and reports its end to nobody.
    EXPECT_TRUE(testhost::runLoopUntil(
        [pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }, 5000));
    // Still the initial value: forgetOwner() cleared the status pointer, so the child's end was
    // not recorded.
    EXPECT_EQ(status, -1000);
}

}  // namespace
