// zkhost update as an unattended run meets it: signals, a window destroyed by another program,
// no display at all. The update center is real (published by zkpublish); the one whose program
// download never ends is served by the misbehaving server.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/http/misbehaving_server.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/zkhost/run_command.h"
#include "testing/zkhost/run_report_check.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenters = std::string(ZK_SOURCE_DIR) + "/examples/center";
// The key the example installation trusts.
const std::string kSign =
    " --sign " + std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key";

using zkhosttest::Outcome;
using zkhosttest::runCommand;
using zkhosttest::waitUntil;

// The size of the program file of the "stalled" center, and how much of its archive the server
// sends before it stops sending.
constexpr size_t kProgramBytes = 64 * 1024;
constexpr size_t kSentBeforeStall = 24 * 1024;

bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// The X window of the update window (its title is text 10 of the example installation), or 0.
unsigned long findUpdateWindow() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    unsigned long found = 0;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            char* name = nullptr;
            if (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && XFetchName(display, children[i], &name) &&
                name && std::strcmp(name, "ZK Update") == 0)
                found = children[i];
            if (name)
                XFree(name);
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

// Destroys a window as another X client does (`xdotool windowclose`).
void destroyWindow(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XDestroyWindow(display, window);
    XSync(display, False);
    XCloseDisplay(display);
}

class ZkhostRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        // The stalled center below is another publication: v2's serial is above its, as a
        // vendor's next publication would be (an installation refuses a second publication
        // under a serial it accepted).
        Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar" + kSign +
                               " --serial 2 " + kCenters + "/v2 " + www_->path() + "/v2");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // v2 with a larger program, served by the misbehaving server: every file whole but the
        // program's archive, of which the server sends a part and then nothing.
        std::string program;
        for (size_t i = 0; program.size() < kProgramBytes; ++i)
            program += static_cast<char>((i * 7919) % 251);
        testhost::writeFile(www_->path() + "/zkapp.big", program);
        r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar" + kSign +
                       " --file bin/zkapp=" + www_->path() + "/zkapp.big " + kCenters + "/v2 " +
                       www_->path() + "/stalled");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        stalling_ = new httptest::MisbehavingServer;
        for (const auto& entry : fs::recursive_directory_iterator(www_->path() + "/stalled")) {
            if (!entry.is_regular_file())
                continue;
            const std::string relative =
                "/stalled/" + fs::relative(entry.path(), www_->path() + "/stalled").string();
            httptest::Reply reply;
            reply.body = testhost::readFile(entry.path().string());
            if (relative == "/stalled/bin/zkapp.rar") {
                reply.behaviour = httptest::Behaviour::Stall;
                reply.cutAfter = kSentBeforeStall;
            }
            stalling_->setReply(relative, reply);
        }
        nginx_ = new httptest::NginxServer(www_->path());
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete stalling_;
        delete www_;
    }

    void SetUp() override {
        ASSERT_TRUE(nginx_->started()) << nginx_->error();
        ASSERT_TRUE(stalling_->started());
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
    }

    // The example installation's configuration with its update center at `center`.
    std::string configFor(const std::string& center) {
        const std::string ini =
            zkhosttest::withCenter(testhost::readFile(install_.file("zkhost.ini")), center,
                                   std::string(ZK_BINARY_DIR) + "/plugins");
        EXPECT_NE(ini, "") << "zkhost.ini lacks a key of the center or the plug-ins";
        std::string path = install_.file("run.ini");
        testhost::writeFile(path, ini);
        return path;
    }

    std::string log() { return testhost::readFile(install_.file("work/zkhost.log")); }

    // Starts `zkhost update` on the stalled center (with `environment` before it, such as
    // "env -u DISPLAY") and returns once the program's download hangs.
    pid_t startStalledUpdate(const std::string& environment) {
        const std::string command = environment + " " + kBin + "/zkhost --config " +
                                    configFor(stalling_->url("/stalled")) + " --timeout 60 update";
        const pid_t pid = zkhosttest::startCommand(command, install_.file("output.txt"));
        const std::string hanging =
            "download file: size = " +
            std::to_string(fs::file_size(www_->path() + "/stalled/bin/zkapp.rar")) + " for " +
            stalling_->url("/stalled/bin/zkapp.rar");
        EXPECT_TRUE(waitUntil([&] { return log().find(hanging) != std::string::npos; }))
            << testhost::readFile(install_.file("output.txt"));
        // The steps of the run are shown as they happen, from the report of the run under way.
        for (const char* unpacked : {"artifact share/docs/manual.txt: downloaded and unpacked\n",
                                     "artifact share/zkapp/changes.txt: downloaded and unpacked\n"})
            EXPECT_TRUE(waitUntil([&] {
                return testhost::readFile(install_.file("output.txt")).find(unpacked) !=
                       std::string::npos;
            })) << testhost::readFile(install_.file("output.txt"));
        return pid;
    }

    // The installation after a cancelled run: nothing changed, and the next run completes.
    void expectCancelledAndRepairable(const std::string& output) {
        EXPECT_NE(output.find("Cancelled:\n"
                              "  docs: not updated, still 1.0.0.0\n"
                              "  zkapp: not updated, still 1.0.0.0\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("zkhost: the log is in " + install_.file("work/zkhost.log")),
                  std::string::npos)
            << output;
        EXPECT_FALSE(fs::exists(install_.file("main")));
        // The report of the cancelled run: each component cancelled at its version.
        zkreport::RunReport report;
        EXPECT_EQ(zkhosttest::readRunReport(install_.file("work"), &report), "");
        EXPECT_EQ(report.kind, zkreport::RunKind::Update);
        EXPECT_EQ(report.code, zko::kUpdateCancelled);
        EXPECT_EQ(report.cause.name(), "run.cancelled");
        EXPECT_EQ(report.components.size(), 2u);
        for (const char* id : {"docs", "zkapp"}) {
            const zkreport::ComponentRecord* record = zkhosttest::componentOf(report, id);
            ASSERT_NE(record, nullptr) << id;
            EXPECT_EQ(record->outcome, "cancelled") << id;
            EXPECT_EQ(record->before, "1.0.0.0") << id;
            EXPECT_EQ(record->after, "1.0.0.0") << id;
        }
        Outcome next = runCommand(kBin + "/zkhost --config " + configFor(nginx_->url("/v2")) +
                                  " --timeout 60 update");
        EXPECT_EQ(next.exitCode, 0) << next.out;
        EXPECT_NE(next.out.find("Updated:\n"), std::string::npos) << next.out;
    }

    static testhost::TempDir* www_;
    static httptest::MisbehavingServer* stalling_;
    static httptest::NginxServer* nginx_;
    testhost::TempDir install_;
};

testhost::TempDir* ZkhostRun::www_ = nullptr;
httptest::MisbehavingServer* ZkhostRun::stalling_ = nullptr;
httptest::NginxServer* ZkhostRun::nginx_ = nullptr;

// Ctrl-C, SIGTERM (a service manager stopping the run) and SIGHUP (a closed terminal) cancel the
// run as the window's Cancel does: with a window through its Cancel (the service posts the
// cancelled outcome), without one (a console host) by ending the wait.
TEST_F(ZkhostRun, ASignalCancelsTheRunAsCancelDoes) {
    struct Case {
        int signal;
        const char* name;
        bool window;
    } cases[] = {
        {SIGINT, "SIGINT", true},  {SIGTERM, "SIGTERM", true},  {SIGHUP, "SIGHUP", true},
        {SIGINT, "SIGINT", false}, {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.window ? " with the window" : " without a display"));
        if (c.window && !hasDisplay())
            continue;
        fs::remove_all(install_.path());
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
        const pid_t pid = startStalledUpdate(c.window ? "" : "env -u DISPLAY -u WAYLAND_DISPLAY");
        if (c.window) {
            EXPECT_TRUE(waitUntil([] { return findUpdateWindow() != 0; }));
        }
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, c.signal), 0);
        EXPECT_EQ(zkhosttest::waitForExit(pid, 30), 6);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
        const std::string output = testhost::readFile(install_.file("output.txt"));
        EXPECT_NE(output.find("zkhost: " + std::string(c.name) + ": cancelled\n"),
                  std::string::npos)
            << output;
        const std::string text = log();
        EXPECT_NE(text.find("- Cancelled by " + std::string(c.name) + "\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("- Host event: ComponentEvent code=2\n") != std::string::npos, c.window)
            << text;
        expectCancelledAndRepairable(output);
    }
}

// Ctrl-C in a terminal reaches the whole job: zkhost and the extraction tool that unpacks an
// artifact at that moment. The tool's end is the signal's doing, and the run is cancelled, not
// failed.
TEST_F(ZkhostRun, CtrlCWhileAnArtifactIsUnpackedCancelsTheRun) {
    const std::string tool = install_.file("components/0/unrar");
    const std::string marker = install_.file("unpacking");
    fs::rename(tool, tool + ".real");
    // The version list and the registry (0.rar, 1.rar) unpack at once; artifacts take long.
    testhost::writeFile(tool,
                        "#!/bin/sh\ncase \"$3\" in */0.rar|*/1.rar) exec \"$0.real\" \"$@\";; "
                        "esac\ntouch " +
                            marker + "\nsleep 30\nexec \"$0.real\" \"$@\"\n");
    fs::permissions(tool, fs::perms::owner_all);
    const pid_t pid =
        zkhosttest::startCommand("env -u DISPLAY -u WAYLAND_DISPLAY " + kBin + "/zkhost --config " +
                                     configFor(nginx_->url("/v2")) + " --timeout 60 update",
                                 install_.file("output.txt"), true);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); }))
        << testhost::readFile(install_.file("output.txt"));
    ASSERT_EQ(::kill(-pid, SIGINT), 0);
    EXPECT_EQ(zkhosttest::waitForExit(pid, 30), 6);
    const std::string output = testhost::readFile(install_.file("output.txt"));
    EXPECT_NE(output.find("Cancelled:\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("The update failed"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(install_.file("main")));
}

// What zkhost's progress line prints for a number of bytes.
std::string shownBytes(uint64_t count) {
    char text[32];
    if (count < 1024)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(count));
    else
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(count) / 1024);
    return text;
}

// On a terminal (a real pseudo-terminal here) the update shows what it fetches: a "Get:" line
// per download with its size, and a status line rewritten in place with the bytes received, the
// total announced and the rate. On a pipe and in the log there is nothing of it (the other tests
// read zkhost through a pipe).
TEST_F(ZkhostRun, OnATerminalTheUpdateShowsWhatItFetches) {
    const std::string center = www_->path() + "/stalled";
    const uint64_t program = fs::file_size(center + "/bin/zkapp.rar");
    const uint64_t others = fs::file_size(center + "/share/zkapp/changes.txt.rar") +
                            fs::file_size(center + "/share/docs/manual.txt.rar");
    const std::string config = configFor(stalling_->url("/stalled"));
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TERM", "xterm", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        const std::string zkhost = kBin + "/zkhost";
        ::execl(zkhost.c_str(), zkhost.c_str(), "--config", config.c_str(), "update",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    auto readFor = [&](int milliseconds) {
        pollfd p{master, POLLIN, 0};
        char buffer[4096];
        while (::poll(&p, 1, milliseconds) > 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            screen.append(buffer, static_cast<size_t>(n));
            milliseconds = 0;
        }
        return true;
    };
    // The program's download hangs with kSentBeforeStall bytes of it received.
    const std::string status = "\r\033[K  " + shownBytes(kSentBeforeStall + others) + " of " +
                               shownBytes(program + others) + "  ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find(status) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        if (!readFor(100))
            break;
    ::kill(pid, SIGINT);
    while (readFor(5000)) {
    }
    int exitStatus = 0;
    ::waitpid(pid, &exitStatus, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 6) << screen;
    EXPECT_NE(screen.find(status), std::string::npos) << screen;
    EXPECT_NE(screen.find("/s  1 file"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Get: " + stalling_->url("/stalled/simpleversion.rar") + "\r\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Get: " + stalling_->url("/stalled/bin/zkapp.rar") + " (" +
                          shownBytes(program) + ")\r\n"),
              std::string::npos)
        << screen;
    // The status line is erased before the outcome is printed.
    EXPECT_NE(screen.find("\r\033[KCancelled:\r\n"), std::string::npos) << screen;
    const std::string text = log();
    for (const char* progress : {"Get: ", "/s  ", "\033["})
        EXPECT_EQ(text.find(progress), std::string::npos) << progress;
}

// A window destroyed by another X client (no window manager, `xdotool windowclose`): no
// toolkit criticals, and the run is cancelled as by Exit.
TEST_F(ZkhostRun, AWindowDestroyedFromOutsideCancelsTheRun) {
    if (!hasDisplay())
        GTEST_SKIP() << "needs a display";
    const pid_t pid = startStalledUpdate("");
    unsigned long window = 0;
    ASSERT_TRUE(waitUntil([&] { return (window = findUpdateWindow()) != 0; }));
    destroyWindow(window);
    EXPECT_EQ(zkhosttest::waitForExit(pid, 30), 6);
    const std::string output = testhost::readFile(install_.file("output.txt"));
    for (const char* noise : {"CRITICAL", "WARNING", "Gdk", "Gtk", "GLib"})
        EXPECT_EQ(output.find(noise), std::string::npos) << noise << "\n" << output;
    EXPECT_NE(log().find("- Host event: ComponentEvent code=2\n"), std::string::npos) << log();
    expectCancelledAndRepairable(output);
}

// A timer or a cron job has no display: check never needs one, and update runs without the
// window. A display that cannot be opened is the same as none.
TEST_F(ZkhostRun, CheckAndUpdateRunWithoutADisplay) {
    for (const std::string display : {"-u DISPLAY", "DISPLAY=:4093"}) {
        SCOPED_TRACE(display);
        fs::remove_all(install_.path());
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
        const std::string zkhost = "env -u WAYLAND_DISPLAY " + display + " " + kBin +
                                   "/zkhost --config " + configFor(nginx_->url("/v2")) +
                                   " --timeout 60 ";
        // The log holds what a sanitizer reported, should a run end with its exit code.
        Outcome r = runCommand(zkhost + "check");
        EXPECT_EQ(r.exitCode, 1) << r.out << log();
        EXPECT_NE(r.out.find("Updates available:\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("display"), std::string::npos) << r.out;
        r = runCommand(zkhost + "update");
        EXPECT_EQ(r.exitCode, 0) << r.out << log();
        EXPECT_NE(r.out.find("Updated:\n"
                             "  docs: 1.0.0.0 -> 1.0.1.0\n"
                             "  zkapp: 1.0.0.0 -> 1.1.0.0\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(
            r.out.find("cannot open the display; updating without the window") != std::string::npos,
            display != "-u DISPLAY")
            << r.out;
        EXPECT_EQ(testhost::readFile(install_.file("main")),
                  "components\\3\\bin\\zkapp\n16842752\n");
        // Not on a terminal: nothing of the progress display.
        EXPECT_EQ(r.out.find("Get: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
        r = runCommand(zkhost + "check");
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
}

// The reports of a good update and of the check after it: each component with its versions
// before and after, each server with its outcome, no cause.
TEST_F(ZkhostRun, TheReportsOfAGoodRunNameEachComponentAndServer) {
    const std::string center = nginx_->url("/v2");
    const std::string zkhost = "env -u WAYLAND_DISPLAY -u DISPLAY " + kBin + "/zkhost --config " +
                               configFor(center) + " --timeout 60 ";
    Outcome r = runCommand(zkhost + "update");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    zkreport::RunReport report;
    ASSERT_EQ(zkhosttest::readRunReport(install_.file("work"), &report), "");
    EXPECT_EQ(report.kind, zkreport::RunKind::Update);
    EXPECT_EQ(report.code, zko::kUpdateSucceeded);
    EXPECT_FALSE(report.cause.failed()) << report.cause.words;
    const struct {
        const char* id;
        const char* before;
        const char* after;
    } updated[] = {{"docs", "1.0.0.0", "1.0.1.0"}, {"zkapp", "1.0.0.0", "1.1.0.0"}};
    EXPECT_EQ(report.components.size(), 2u);
    for (const auto& c : updated) {
        const zkreport::ComponentRecord* record = zkhosttest::componentOf(report, c.id);
        ASSERT_NE(record, nullptr) << c.id;
        EXPECT_EQ(record->before, c.before) << c.id;
        EXPECT_EQ(record->after, c.after) << c.id;
        EXPECT_EQ(record->outcome, "installed") << c.id;
        EXPECT_FALSE(record->cause.failed()) << c.id;
    }
    EXPECT_FALSE(report.servers.empty());
    for (const zkreport::ServerRecord& server : report.servers) {
        EXPECT_TRUE(server.succeeded) << server.url;
        EXPECT_EQ(server.file, "artifact") << server.url;
        EXPECT_EQ(server.url.rfind(center + "/", 0), 0u) << server.url;
    }

    r = runCommand(zkhost + "check");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(zkhosttest::readRunReport(install_.file("work"), &report), "");
    EXPECT_EQ(report.kind, zkreport::RunKind::Check);
    EXPECT_EQ(report.code, zko::kCheckFinished);
    EXPECT_FALSE(report.cause.failed()) << report.cause.words;
    for (const auto& c : updated) {
        const zkreport::ComponentRecord* record = zkhosttest::componentOf(report, c.id);
        ASSERT_NE(record, nullptr) << c.id;
        EXPECT_EQ(record->before, c.after) << c.id;
        EXPECT_EQ(record->after, c.after) << c.id;
        EXPECT_EQ(record->outcome, "current") << c.id;
    }
    ASSERT_EQ(report.servers.size(), 1u);
    EXPECT_EQ(report.servers[0].url, center + "/simpleversion.rar");
    EXPECT_TRUE(report.servers[0].succeeded);

    // --json: the report of the run on standard output in place of the text, with the exit code
    // of the text; status: its state and the last report.
    r = runCommand(zkhost + "--json check");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    zkreport::RunReport printed;
    std::string error;
    ASSERT_TRUE(zkreport::fromJson(r.out, &printed, &error)) << error << "\n" << r.out;
    EXPECT_EQ(printed.kind, zkreport::RunKind::Check);
    EXPECT_EQ(printed.code, zko::kCheckFinished);
    EXPECT_EQ(testhost::readFile(zkreport::reportPath(install_.file("work"))).substr(0, 40),
              r.out.substr(0, 40));
    const std::string status = install_.file("status.json");
    r = runCommand(zkhost + "--json status > " + status);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = runCommand(
        "python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); "
        "assert d[\"name\"] == \"UpdateService\", d; "
        "assert d[\"updating\"] is False and d[\"problems\"] == [], d; "
        "assert d[\"lastReport\"][\"run\"] == \"check\", d' " +
        status);
    EXPECT_EQ(r.exitCode, 0) << r.out << testhost::readFile(status);
}

// A run that fails while another download still goes: the docs artifact is not on the server,
// and the program's download thread is held by the test seam before it makes its stream, so
// that the unload, which stops it, waits for the test. zkhost's summary, on standard output and
// on standard error, is out while the plug-in is being unloaded, not only once it is gone: a
// crash of the unload could not lose it. With and without the window.
TEST_F(ZkhostRun, AFailedRunPrintsItsSummaryBeforeThePluginIsUnloaded) {
    httptest::MisbehavingServer center;
    ASSERT_TRUE(center.started());
    const std::string published = www_->path() + "/stalled";
    for (const auto& entry : fs::recursive_directory_iterator(published)) {
        const std::string relative = "/" + fs::relative(entry.path(), published).string();
        if (entry.is_regular_file() && relative != "/share/docs/manual.txt.rar")
            center.setReply("/center" + relative,
                            httptest::Reply{httptest::Behaviour::Serve,
                                            testhost::readFile(entry.path().string()), 0, ""});
    }
    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "with the window" : "without a display");
        if (window && !hasDisplay())
            continue;
        fs::remove_all(install_.path());
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
        testhost::TempDir gates;
        const std::string gate = gates.file("zkapp.rar");
        ASSERT_TRUE(testhost::writeFile(gate, ""));
        const std::string command =
            std::string("env ") + (window ? "" : "-u DISPLAY -u WAYLAND_DISPLAY ") +
            "ZK_HOLD_AT=" + gates.path() + " " + kBin + "/zkhost --config " +
            configFor(center.url("/center")) + " --timeout 60 update";
        const std::string outputFile = install_.file("output.txt");
        const pid_t pid = zkhosttest::startCommand(command, outputFile);
        EXPECT_TRUE(waitUntil([&] { return fs::exists(gate + ".held"); }))
            << testhost::readFile(outputFile);
        const std::string logNote = "zkhost: the log is in " + install_.file("work/zkhost.log");
        const bool summaryOut = waitUntil([&] {
            const std::string output = testhost::readFile(outputFile);
            return output.find("The update failed:\n") != std::string::npos &&
                   output.find(logNote) != std::string::npos;
        });
        EXPECT_TRUE(summaryOut) << testhost::readFile(outputFile);
        // Still there: the unload waits for the held thread.
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
        fs::remove(gate);
        EXPECT_EQ(zkhosttest::waitForExit(pid, 30), 4);
        const std::string output = testhost::readFile(outputFile);
        EXPECT_NE(output.find("  docs: not updated, still 1.0.0.0"), std::string::npos) << output;
        EXPECT_NE(output.find("  zkapp: not updated, still 1.0.0.0"), std::string::npos) << output;
        EXPECT_NE(log().find("Warning!!! DownloadThread " + center.url("/center/bin/zkapp.rar") +
                             " is killed."),
                  std::string::npos)
            << log();
        EXPECT_FALSE(fs::exists(install_.file("main")));
    }
}

}  // namespace
