// The platform layer's Windows half where Windows differs in what an update run relies on: the run
// lock (LockFileEx), replacing files (MoveFileEx) that another program holds open or that are a
// library in use, names that differ only in case, a command line that reaches the child as the
// arguments were given, and libraries loaded with LoadLibrary. Built for Windows only; runs
// under wine (scripts/test-windows.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>
#include <wx/url.h>

#include "platform/command_line.h"
#include "platform/console_control.h"
#include "platform/file_io.h"
#include "platform/http_input_stream.h"
#include "platform/loadable_library.h"
#include "platform/run_lock.h"
#include "platform/shell_open.h"
#include "zko/files.h"

namespace {

namespace fs = std::filesystem;
using zkplatform::RunLock;

// The toolkit's base for the HTTP stream (its URLs and strings).
class ToolkitBase : public ::testing::Environment {
public:
    void SetUp() override { initializer_ = std::make_unique<wxInitializer>(); }
    void TearDown() override { initializer_.reset(); }

private:
    std::unique_ptr<wxInitializer> initializer_;
};
const ::testing::Environment* const kToolkit = ::testing::AddGlobalTestEnvironment(new ToolkitBase);

// The directory of this test program: its helpers are built beside it.
std::string programDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, n)).parent_path().string();
}

std::string freshDirectory(const std::string& name) {
    const fs::path dir =
        fs::temp_directory_path() / (name + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                     std::to_string(::GetTickCount64()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Waits up to 30 s for `condition`.
template <typename Condition>
bool waitFor(Condition condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        ::Sleep(10);
    }
    return condition();
}

// A child process started with CreateProcess from a command line; ended and closed at the end.
class Child {
public:
    explicit Child(std::wstring line) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = ::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, &info_) != 0;
    }
    ~Child() {
        if (!started_)
            return;
        kill();
        ::CloseHandle(info_.hThread);
        ::CloseHandle(info_.hProcess);
    }
    bool started() const { return started_; }
    long pid() const { return static_cast<long>(info_.dwProcessId); }
    void kill() {
        if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT)
            ::TerminateProcess(info_.hProcess, 9);
        ::WaitForSingleObject(info_.hProcess, 30000);
    }
    // The exit code once the child has ended (within 30 s), -1 otherwise.
    long wait() {
        if (::WaitForSingleObject(info_.hProcess, 30000) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(info_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

TEST(WindowsRunLock, AnotherProcessHoldsTheLockUntilItEndsAndIsNamedAsItsHolder) {
    const std::string dir = freshDirectory("zk-lock");
    const std::string lock = dir + "\\" + zkplatform::kRunLockName;
    const std::string ready = dir + "\\ready";
    Child holder(zkplatform::joinCommandLine(
        {wide(programDirectory() + "\\zk_lock_holder.exe"), wide(lock), wide(ready)}));
    ASSERT_TRUE(holder.started()) << ::GetLastError();
    ASSERT_TRUE(waitFor([&] { return fs::exists(ready); })) << "the helper did not take the lock";

    // Who holds it is found without taking it, and the holder's text stays readable.
    const RunLock::Holder found = RunLock::holderOf(lock);
    EXPECT_TRUE(found.held) << found.error;
    EXPECT_EQ(found.pid, holder.pid());
    EXPECT_EQ(readFile(lock), std::to_string(holder.pid()) + "\n");
    {
        RunLock second;
        EXPECT_EQ(second.tryAcquire(lock), RunLock::kBusy) << second.error();
        EXPECT_EQ(second.holder(), holder.pid());
        EXPECT_FALSE(second.held());
    }

    // The system lets go of the lock of a process that was killed.
    holder.kill();
    EXPECT_FALSE(RunLock::holderOf(lock).held);
    RunLock mine;
    EXPECT_EQ(mine.tryAcquire(lock), RunLock::kTaken) << mine.error();
    EXPECT_TRUE(mine.held());
    EXPECT_EQ(readFile(lock), std::to_string(::GetCurrentProcessId()) + "\n");

    // A second lock of this process is told apart from another process's.
    RunLock again;
    EXPECT_EQ(again.tryAcquire(lock), RunLock::kHeldHere);
    const RunLock::Holder self = RunLock::holderOf(lock);
    EXPECT_TRUE(self.held);
    EXPECT_EQ(self.pid, static_cast<long>(::GetCurrentProcessId()));
}

TEST(WindowsRunLock, AnAbsentLockFileHasNoHolderAndADirectoryIsNamed) {
    const std::string dir = freshDirectory("zk-lock-absent");
    const RunLock::Holder none = RunLock::holderOf(dir + "\\absent.lock");
    EXPECT_FALSE(none.held);
    EXPECT_TRUE(none.error.empty()) << none.error;
    const RunLock::Holder directory = RunLock::holderOf(dir);
    EXPECT_FALSE(directory.held);
    EXPECT_NE(directory.error.find("is not a regular file"), std::string::npos) << directory.error;
    RunLock lock;
    EXPECT_EQ(lock.tryAcquire(dir + "\\missing\\lock"), RunLock::kError);
    EXPECT_NE(lock.error().find("cannot open the lock file"), std::string::npos) << lock.error();
}

// A handle on `path` that shares reading and writing but not removal, as a program that just
// opened it with the C runtime (or an indexer, or a virus scanner) has.
HANDLE holdOpen(const std::string& path) {
    return ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(WindowsFiles, AFileHeldOpenByAnotherIsNotReplacedAndTheCauseSaysSo) {
    const std::string dir = freshDirectory("zk-held");
    const std::string main = dir + "\\main";
    writeFile(main, "old\r\n");
    const HANDLE held = holdOpen(main);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(zkplatform::writeFileAtomically(main, "new\n"));
    const auto waited = std::chrono::steady_clock::now() - start;
    ::CloseHandle(held);
    EXPECT_NE(zkplatform::lastFileError().find("in use by another program"), std::string::npos)
        << zkplatform::lastFileError();
    EXPECT_NE(zkplatform::lastFileError().find(main), std::string::npos);
    // It was given its time before it failed; nothing of the attempt is left.
    EXPECT_GE(waited, std::chrono::milliseconds(zkplatform::kReplaceWaitMs));
    EXPECT_EQ(readFile(main), "old\r\n");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"main"});
}

TEST(WindowsFiles, AHolderThatLetsGoWithinTheWaitDoesNotFailTheReplacement) {
    const std::string dir = freshDirectory("zk-held-briefly");
    const std::string main = dir + "\\main";
    writeFile(main, "old\n");
    const HANDLE held = holdOpen(main);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        ::Sleep(300);
        ::CloseHandle(held);
    });
    const bool written = zkplatform::writeFileAtomically(main, "new\nline\n");
    release.join();
    EXPECT_TRUE(written) << zkplatform::lastFileError();
    // Written as given: binary, no line ends rewritten.
    EXPECT_EQ(readFile(main), "new\nline\n");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"main"});
}

TEST(WindowsFiles, ADirectoryInTheWayIsRefusedAtOnceAndLeftAsItWas) {
    const std::string dir = freshDirectory("zk-dir-in-the-way");
    const std::string taken = dir + "\\taken";
    fs::create_directories(taken + "\\inner");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(zkplatform::writeFileAtomically(taken, "content"));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(zkplatform::kReplaceWaitMs));
    EXPECT_EQ(zkplatform::lastFileError().find("in use"), std::string::npos)
        << zkplatform::lastFileError();
    EXPECT_TRUE(fs::is_directory(taken + "\\inner"));
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"taken"});
}

TEST(WindowsFiles, ALibraryInUseIsReplacedAndItsOldFileIsLeftUnderATemporaryName) {
    const std::string dir = freshDirectory("zk-dll");
    const std::string library = dir + "\\sample.dll";
    fs::copy_file(programDirectory() + "\\" + ZK_LOADABLE_SAMPLE_NAME, library);
    zkplatform::LoadableLibrary loaded;
    ASSERT_TRUE(loaded.load(library)) << loaded.error();
    auto answer = reinterpret_cast<int (*)()>(loaded.symbol("zkLoadableSampleAnswer"));
    ASSERT_NE(answer, nullptr) << loaded.error();

    const std::string replacement = dir + "\\replacement";
    writeFile(replacement, "the new library");
    EXPECT_TRUE(zkplatform::copyFileAtomically(replacement, library))
        << zkplatform::lastFileError();
    EXPECT_EQ(readFile(library), "the new library");
    EXPECT_EQ(answer(), 42);  // the loaded one still runs
    // The old file is still mapped: it waits under a name the clean-ups remove.
    for (const std::string& name : namesIn(dir)) {
        if (name != "sample.dll" && name != "replacement") {
            EXPECT_TRUE(zkplatform::isTemporaryFileName(name)) << name;
        }
    }
    loaded.unload();
}

TEST(WindowsFiles, NamesThatDifferOnlyInCaseAreOneFile) {
    const std::string source = freshDirectory("zk-case-source");
    const std::string destination = freshDirectory("zk-case-destination");
    writeFile(source + "\\Editor.COMPONENT", "new editor");
    writeFile(source + "\\viewer.component", "new viewer");
    writeFile(source + "\\notes.txt", "not copied");
    writeFile(destination + "\\editor.component", "old editor");

    // The registry's listing and the batch copy match the extension as Windows does.
    const std::vector<std::string> listed = zko::getAllFilesOfExternsion(source, "component");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], source + "\\Editor.COMPONENT");
    EXPECT_EQ(listed[1], source + "\\viewer.component");
    ASSERT_TRUE(zkplatform::copyMatchingFiles(source + "\\*.component", destination))
        << zkplatform::lastFileError();
    // The old file was replaced, not joined by a second one.
    EXPECT_EQ(namesIn(destination).size(), 2u);
    EXPECT_EQ(readFile(destination + "\\editor.component"), "new editor");
    EXPECT_EQ(readFile(destination + "\\VIEWER.component"), "new viewer");
}

TEST(WindowsPaths, PathsAreWrittenWithBackslashes) {
    EXPECT_EQ(zko::convertFileNameToWindowsStyle("C:/app/registry/main"),
              "C:\\app\\registry\\main");
    EXPECT_EQ(zko::composeFullFileName("C:\\app\\registry", "main"), "C:\\app\\registry\\main");
    EXPECT_EQ(zko::composeFullFileName("C:\\app\\", "/main"), "C:\\app\\main");
    // Both separators split a path that is made of several levels.
    const std::string dir = freshDirectory("zk-paths");
    EXPECT_TRUE(zko::makeDirectory(dir + "/one\\two/three"));
    EXPECT_TRUE(fs::is_directory(dir + "\\one\\two\\three"));
    EXPECT_EQ(zko::getFilePath(dir + "\\one/two"), dir + "\\one");
}

// What the child's C runtime made of the command line: zk_argv_dump writes its arguments.
std::vector<std::string> argumentsSeenBy(const std::vector<std::wstring>& args) {
    const std::string dir = freshDirectory("zk-argv");
    const std::string out = dir + "\\argv";
    std::vector<std::wstring> line = {wide(programDirectory() + "\\zk_argv_dump.exe"), wide(out)};
    line.insert(line.end(), args.begin(), args.end());
    Child child(zkplatform::joinCommandLine(line));
    if (!child.started() || child.wait() != 0)
        return {"(the helper failed)"};
    const std::string text = readFile(out);
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(text.substr(start, end - start));
    // The parent's id and the working directory come first.
    return fields.size() >= 2 ? std::vector<std::string>(fields.begin() + 2, fields.end()) : fields;
}

TEST(WindowsCommandLine, EveryArgumentReachesTheChildAsItWasGiven) {
    const std::vector<std::string> cases = {
        "plain",
        "two words",
        "",
        "a \"quoted\" word",
        "C:\\Program Files\\app\\",    // a trailing backslash inside quotes
        "C:\\dir\\",                   // one without blanks
        "back\\\\slashes\\\\\"quote",  // backslashes before a quote of its own
        "tab\there",
        "x -o+ \"A\" \"D\\",  // the extraction's parameter text as one argument
        "%PATH% & | < > ^",   // no shell: nothing is expanded or redirected
    };
    std::vector<std::wstring> args;
    for (const std::string& c : cases)
        args.push_back(wide(c));
    EXPECT_EQ(argumentsSeenBy(args), cases);
    // The line splits back the same way here too.
    std::vector<std::wstring> split =
        zkplatform::splitCommandLine(zkplatform::joinCommandLine(args).c_str());
    EXPECT_EQ(split, args);
}

TEST(WindowsLibraries, ALibraryIsLoadedWithLoadLibraryAndAMissingOneIsNamed) {
    zkplatform::LoadableLibrary library;
    const std::string path = programDirectory() + "\\" + ZK_LOADABLE_SAMPLE_NAME;
    ASSERT_TRUE(library.load(path)) << library.error();
    auto answer = reinterpret_cast<int (*)()>(library.symbol("zkLoadableSampleAnswer"));
    ASSERT_NE(answer, nullptr) << library.error();
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(zkplatform::directoryOfCode(reinterpret_cast<const void*>(answer)),
              programDirectory());
    zkplatform::LoadableLibrary missing;
    EXPECT_FALSE(missing.load(programDirectory() + "\\nothing.dll"));
    EXPECT_NE(missing.error().find("nothing.dll: LoadLibrary failed with error 126"),
              std::string::npos)
        << missing.error();
}

// scripts/test-windows.sh serves a directory with nginx on the Linux side of the machine and
// names it: ZK_WINDOWS_HTTP_URL (http://127.0.0.1:PORT/) and ZK_WINDOWS_HTTP_ROOT (its path).
struct Served {
    std::string url;
    std::string root;  // as a Windows path (wine's drive Z: is the Linux root)
};

Served servedDirectory() {
    const char* url = std::getenv("ZK_WINDOWS_HTTP_URL");
    const char* root = std::getenv("ZK_WINDOWS_HTTP_ROOT");
    if (!url || !root)
        return {};
    std::string windows = std::string("Z:") + root;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return {url, windows};
}

struct Fetched {
    bool opened = false;
    bool complete = false;
    int status = 0;
    std::string body;
    std::string failure;
};

Fetched fetch(const std::string& url) {
    zkplatform::HttpInputStream stream(30);
    Fetched f;
    f.opened = stream.open(wxURL(wxString::FromUTF8(url)));
    f.status = stream.status();
    if (f.opened) {
        char block[8092];
        while (!stream.Eof() && stream.GetLastError() == wxSTREAM_NO_ERROR) {
            stream.Read(block, sizeof block);
            f.body.append(block, stream.LastRead());
        }
        f.complete = stream.Eof();
    }
    f.failure = stream.failure();
    return f;
}

TEST(WindowsHttp, ArchivesComeFromTheServerWholeAndItsRefusalsAreNamed) {
    const Served served = servedDirectory();
    if (served.url.empty())
        GTEST_SKIP() << "no server named (scripts/test-windows.sh starts one)";
    // The payload has line ends, NUL bytes and every other byte: nothing may be rewritten.
    const std::string expected = readFile(served.root + "\\payload.rar");
    ASSERT_GT(expected.size(), 100000u);
    const Fetched whole = fetch(served.url + "payload.rar");
    EXPECT_TRUE(whole.opened && whole.complete) << whole.failure;
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == expected) << whole.body.size() << " of " << expected.size();

    const Fetched missing = fetch(served.url + "missing.rar");
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.failure.find("404"), std::string::npos) << missing.failure;

    // A port where nothing listens: the transport's own words, with the place.
    const Fetched refused = fetch("http://127.0.0.1:9/simpleversion.rar");
    EXPECT_FALSE(refused.opened);
    EXPECT_NE(refused.failure.find("127.0.0.1"), std::string::npos) << refused.failure;
}

TEST(WindowsShell, TheShellOpensWhatItIsGivenAndNamesWhatItCannot) {
    // A program opened by the shell runs with the parameters given (here the argument dump).
    const std::string dir = freshDirectory("zk-shell");
    const std::string out = dir + "\\opened";
    std::string why;
    ASSERT_TRUE(zkplatform::openWithShell(programDirectory() + "\\zk_argv_dump.exe",
                                          "\"" + out + "\" one \"two words\"", why))
        << why;
    ASSERT_TRUE(waitFor([&] { return fs::exists(out); })) << "the program did not run";
    const std::string text = readFile(out);
    EXPECT_NE(text.find(std::string("one") + '\0' + "two words" + '\0'), std::string::npos);

    EXPECT_FALSE(zkplatform::openWithShell(dir + "\\missing.html", std::string(), why));
    EXPECT_NE(why.find("missing.html"), std::string::npos) << why;
    EXPECT_NE(why.find("(error 2)"), std::string::npos) << why;
}

TEST(WindowsConsole, CtrlCIsToldToTheHandlerAsAnInterrupt) {
    // In a console of its own, a helper sends Ctrl-C to its console and writes what its handler
    // was told.
    const std::string dir = freshDirectory("zk-console");
    const std::string out = dir + "\\event";
    std::wstring line = zkplatform::joinCommandLine(
        {wide(programDirectory() + "\\zk_console_event.exe"), wide(out)});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                                 nullptr, nullptr, &startup, &info))
        << ::GetLastError();
    ASSERT_EQ(::WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    EXPECT_EQ(code, 0u) << "3: no handler, 4: no Ctrl-C could be sent";
    EXPECT_EQ(readFile(out), std::to_string(zkplatform::kConsoleInterrupt) + "\n");
}

}  // namespace
