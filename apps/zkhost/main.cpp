// zkhost: the reference host application. It provides the host contract over an installation
// tree described by an INI file, loads the plug-ins of its plug-in directory and drives the update
// service from the command line.

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filefn.h>
#include <wx/socket.h>
#include <wx/timer.h>
#include <wx/xml/xml.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apps/zkhost/cancel_signals.h"
#include "apps/zkhost/fetch_progress.h"
#include "apps/zkhost/gui/host_gui.h"
#include "apps/zkhost/host_config.h"
#include "apps/zkhost/kept_loop.h"
#include "apps/zkhost/run_activity.h"
#include "apps/zkhost/toolkit_log.h"
#include "host/update_service_api.h"
#include "hostimpl/host_environment.h"
#include "hostimpl/plugin_loader.h"
#include "platform/loadable_library.h"
#include "platform/run_lock.h"
#include "trust/minisign.h"
#include "zko/event.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"
#include "zko/strings.h"
#include "zko/version.h"
#include "zko/xml.h"

namespace {

enum ExitCode {
    kExitOk = 0,            // status printed; check: everything is up to date
    kExitUpdates = 1,       // check: updates are available
    kExitCheckFailed = 2,   // check: the check failed
    kExitTimeout = 3,       // check, update: no progress for the timeout's length
    kExitUpdateFailed = 4,  // update: the run failed
    kExitRefused = 5,       // update: the service refused the run (self-update guard)
    kExitCancelled = 6,     // update: the run was cancelled
    kExitBusy = 7,          // check, update: another run holds the installation's lock
    kExitUnknownId = 8,     // update: the update center has no component of a requested id
    kExitSetup = 9,         // status: the installation cannot be checked or updated as set up
    kExitUsage = 64,        // bad command line
    kExitConfig = 65,       // missing or invalid configuration
    kExitNoService = 69,    // the update service is not available
    kExitToolkit = 70,      // the GUI toolkit could not be initialised
};

const char* const kUsage =
    "Usage: zkhost --config FILE [--timeout SECONDS] COMMAND [ID...]\n"
    "\n"
    "The reference host of the update service: it provides the host services over the\n"
    "installation that FILE describes, loads the plug-ins of its plug-in directory and asks the\n"
    "\"updateservice\" plug-in to act.\n"
    "\n"
    "Commands:\n"
    "  status    print the service's name, whether a check has completed, whether an update\n"
    "            is running (in this process or another), and what keeps the installation\n"
    "            from being checked or updated\n"
    "  check     check the update centers for newer components and print the outcome: up to\n"
    "            date; the newer components with their installed and remote versions; or the\n"
    "            reason of the failure\n"
    "  update [ID...]\n"
    "            check, then update the given components (no ID: every component the check\n"
    "            found newer); print a line per finished artifact and component, then each\n"
    "            component's installed version before and after, or why it failed\n"
    "\n"
    "Options:\n"
    "  --config FILE      the host configuration (INI; see docs/zkhost.md); also --config=FILE\n"
    "  --timeout SECONDS  check, update: give up after this many seconds without progress\n"
    "                     (nothing downloaded, unpacked or logged; default 120); also\n"
    "                     --timeout=SECONDS\n"
    "  --help             show this text\n"
    "  --version          show the version of zkhost\n"
    "\n"
    "Exit codes:\n"
    "  0   success; check: everything is up to date; update: every selected component was\n"
    "      installed, or there was nothing to update\n"
    "  1   check: updates are available\n"
    "  2   check, update: the check failed\n"
    "  3   check, update: no outcome: no progress for the timeout's length\n"
    "  4   update: the update failed\n"
    "  5   update: refused (the installed version.control differs from the update center's)\n"
    "  6   check, update: cancelled (the window's Exit or Cancel, the window destroyed, or\n"
    "      SIGINT, SIGTERM or SIGHUP)\n"
    "  7   check, update, status: another run is under way on the installation (its lock is\n"
    "      held)\n"
    "  8   update: the update center has no component of an ID given (nothing was updated)\n"
    "  9   status: the installation cannot be checked or updated as it is set up (each\n"
    "      problem is printed)\n"
    "  64  bad command line\n"
    "  65  missing or invalid configuration\n"
    "  69  the update service is not available (plug-in missing or not registered)\n"
    "  70  the toolkit could not be initialised\n";

struct Options {
    std::string config;
    std::string command;
    std::vector<std::string> ids;  // update
    int timeoutSeconds = 120;
};

bool startsWithOption(const std::string& arg, const char* prefix) {
    return arg.compare(0, std::strlen(prefix), prefix) == 0;
}

// Returns -1 to go on, or the exit code.
int parseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--version") {
            std::printf("zkhost %s\n", ZK_VERSION);
            return kExitOk;
        } else if (arg == "--config" || arg == "--timeout" || startsWithOption(arg, "--config=") ||
                   startsWithOption(arg, "--timeout=")) {
            // "--config FILE" or "--config=FILE".
            std::string value;
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
            } else if (i + 1 >= argc) {
                std::fprintf(stderr, "zkhost: %s needs a value\n%s", arg.c_str(), kUsage);
                return kExitUsage;
            } else {
                value = argv[++i];
            }
            if (value.empty()) {
                std::fprintf(stderr, "zkhost: %s needs a value\n%s", arg.c_str(), kUsage);
                return kExitUsage;
            }
            if (arg == "--config") {
                options->config = value;
            } else {
                char* end = nullptr;
                long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end || n < 1 || n > 86400) {
                    std::fprintf(stderr,
                                 "zkhost: --timeout needs a number of seconds, not \"%s\"\n",
                                 value.c_str());
                    return kExitUsage;
                }
                options->timeoutSeconds = static_cast<int>(n);
            }
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "zkhost: unknown option %s\n%s", arg.c_str(), kUsage);
            return kExitUsage;
        } else if (options->command.empty()) {
            options->command = arg;
        } else if (options->command == "update") {
            options->ids.push_back(arg);
        } else {
            std::fprintf(stderr, "zkhost: unexpected argument %s\n", arg.c_str());
            return kExitUsage;
        }
    }
    if (options->config.empty()) {
        std::fprintf(stderr, "zkhost: --config FILE is required\n%s", kUsage);
        return kExitUsage;
    }
    if (options->command != "status" && options->command != "check" &&
        options->command != "update") {
        std::fprintf(stderr, "zkhost: %s\n%s",
                     options->command.empty() ? "no command given"
                                              : ("unknown command " + options->command).c_str(),
                     kUsage);
        return kExitUsage;
    }
    return -1;
}

// The running toolkit application, GUI or console.
wxAppConsole* app() {
    return wxAppConsole::GetInstance();
}

// The application's kept loop: the console application's, or the GUI part's.
zkhost::KeptLoop* g_keptLoop = nullptr;

// zkhost's GUI part, while it runs the toolkit (null for a console host).
const zkhost::HostGui* g_gui = nullptr;
// The library of the GUI part once it is loaded, kept until zkhost ends.
zkplatform::LoadableLibrary* g_guiLibrary = nullptr;

// What the update fetches, on a terminal (null for the other commands).
zkhost::FetchProgress* g_progress = nullptr;

// Erases the progress line before a line of output.
void eraseProgress() {
    if (g_progress)
        g_progress->erase();
}

// What the run does, for the timeout: the time without progress (set while a command runs).
zkhost::RunActivity* g_activity = nullptr;

// Runs the event loop until it is asked to end or `timeoutSeconds` have passed without progress
// (then sets `timedOut`), redrawing the progress line meanwhile. Progress is looked for four times
// a second (zkhost/run_activity.h): a run that keeps downloading, unpacking or logging is never
// ended, however long it takes.
void runLoop(int timeoutSeconds, bool* timedOut) {
    const auto limit = std::chrono::seconds(timeoutSeconds);
    auto lastProgress = std::chrono::steady_clock::now();
    if (g_activity)
        g_activity->progressed();  // counted from the start of this wait
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [timedOut, &lastProgress, limit](wxTimerEvent&) {
        const auto now = std::chrono::steady_clock::now();
        if (g_activity && g_activity->progressed())
            lastProgress = now;
        if (now - lastProgress < limit)
            return;
        if (timedOut)
            *timedOut = true;
        app()->ExitMainLoop();
    });
    timer.Start(250);
    wxTimer redraw;
    if (g_progress && g_progress->enabled()) {
        redraw.Bind(wxEVT_TIMER, [](wxTimerEvent&) { g_progress->tick(); });
        redraw.Start(200);
    }
    g_keptLoop->runKeptLoop();
    redraw.Stop();
    timer.Stop();
    eraseProgress();
}

// The signal that cancelled the wait (SIGINT, SIGTERM, SIGHUP), 0 while none came.
int g_cancelSignal = 0;

int signalReceived() {
    return zkhost::signalReceived();
}

// A cancel signal, on the main thread: the run is cancelled through the window's Cancel when the
// window is open (the service posts the cancelled outcome); either way the wait ends now, and
// unloading the plug-in stops what the check or the run still does.
void onCancelSignal(int number) {
    if (g_cancelSignal)
        return;
    g_cancelSignal = number;
    zko::logLine(5, "Cancelled by ", zkhost::signalName(number));
    std::fprintf(stderr, "zkhost: %s: cancelled\n", zkhost::signalName(number));
    if (g_gui)
        g_gui->pressCancel();
    app()->ExitMainLoop();
}

// Whether the window system is there to be asked for (X11 or Wayland).
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

using ZkConsoleApp = zkhost::KeptLoopApp<wxAppConsole>;

// zkhost's GUI part lives beside the framework library (the build tree's lib/, the installation's
// library directory). It is loaded by its full path there: a bare name would be looked up in the
// run path of whoever calls the loader, and a sanitizer's runtime that wraps dlopen has none.
#ifdef _WIN32
const char* const kHostGuiLibrary = "zkhostgui.dll";
#else
const char* const kHostGuiLibrary = "libzkhostgui.so";
#endif

std::string hostGuiPath() {
    const std::string directory =
        zkplatform::directoryOfCode(reinterpret_cast<const void*>(&zko::fileExists));
    return directory.empty() ? std::string(kHostGuiLibrary)
                             : zko::composeFullFileName(directory, kHostGuiLibrary);
}

// Loads zkhost's GUI part into `library`: its table, or null with the reason in `why`.
const zkhost::HostGui* loadHostGui(zkplatform::LoadableLibrary& library, std::string* why) {
    if (!library.load(hostGuiPath())) {
        *why = library.error();
        return nullptr;
    }
    auto entry = reinterpret_cast<zkhost::HostGuiEntry>(library.symbol(zkhost::kHostGuiEntry));
    if (!entry) {
        *why = library.error();
        return nullptr;
    }
    const zkhost::HostGui* gui = entry();
    if (!gui || gui->version != zkhost::kHostGuiVersion || gui->size < sizeof(zkhost::HostGui)) {
        *why = std::string(kHostGuiLibrary) + ": its table is of another version (" +
               std::to_string(gui ? gui->version : 0) + "; zkhost needs " +
               std::to_string(zkhost::kHostGuiVersion) + ")";
        return nullptr;
    }
    return gui;
}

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

void configureEnvironment(const zkhost::HostConfig& config, hostimpl::HostEnvironment& env) {
    env.fileService->base = config.base;
    env.fileService->working = config.working;
    env.fileService->componentRegistry = config.componentRegistry;
    env.fileService->store = config.store;
    env.fileService->alternateStore = config.alternateStore;
    env.fileService->alternate = config.useAlternateStore;
    env.fileService->updateCheckBlocked = config.updateCheckBlocked;
    env.configInfo->updateCheckEnabled = config.updateCheckEnabled;
    env.netInfo->centers = config.centers;
    for (const auto& [component, res] : config.resources) {
        auto& r = env.resourceRegistry.resourcesOf(component);
        r.directory = res.directory;
        r.texts = res.texts;
    }
    env.globalUI->webPages = config.webPages;
    // A web page is opened from the window only.
    if (g_gui)
        env.globalUI->onOpenUrl = [](const wxString& url) {
            return g_gui->openUrl(url.ToUTF8().data());
        };
    // This host runs from a command line: messages for the user go to the log and to stderr.
    env.globalUI->onMessageBox = [](const hostimpl::GlobalUIImpl::MessageBoxCall& call) {
        zko::logLine(5, "Host message: ", call.caption, ": ", call.text);
        std::fprintf(stderr, "zkhost: %s: %s\n", zko::toAnsi(call.caption).c_str(),
                     zko::toAnsi(call.text).c_str());
        return 0;
    };
}

std::string printable(const std::string& text);
bool lower(const zko::Version& a, const zko::Version& b);

// Whether a proxy takes the downloads' requests, so that it, not this host, resolves the
// centers' names: the environment's proxy variables or the service's "network.ini" (Proxy=).
bool proxyConfigured(hostimpl::HostEnvironment& env) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    zko::ComponentResources* resources = env.resourceRegistry.getResources("updateservice", 1);
    if (!resources)
        return false;
    std::ifstream in(zko::toAnsi(resources->getResourcePath("network.ini")));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const size_t start = line.find_first_not_of(" \t");
        const size_t end = line.find_last_not_of(" \t", eq - 1);
        if (start < eq && end != std::string::npos &&
            line.substr(start, end + 1 - start) == "Proxy" &&
            line.find_first_not_of(" \t\r", eq + 1) != std::string::npos)
            return true;
    }
    return false;
}

// The host name of a center URL that the configuration accepted ("http://host:port/path",
// "https://[::1]/path").
std::string urlHost(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos)
        return std::string();
    std::string rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest[0] == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

// The installed component "utility": the highest version of that id among the files named
// "utility*.component" (as the update writes them: "utility.1.0.0.0.component"), so that a status
// reads a few files and not the thousands of a large installation; only when none of those is
// "utility" are all of them read.
zko::ref_ptr<zko::Component> installedUtility(const zkhost::HostConfig& config) {
    const std::vector<std::string> files =
        zko::getAllFilesOfExternsion(config.componentRegistry, "component");
    zko::ref_ptr<zko::Component> best;
    const auto consider = [&best](const std::string& path) {
        zko::ref_ptr<zko::Component> component = zko::Component::fromXMLFile(path);
        if (component && component->id == "utility" &&
            (!best || lower(best->version, component->version)))
            best = component;
    };
    for (const std::string& path : files) {
        const size_t slash = path.find_last_of("/\\");
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, 7, "utility") == 0)
            consider(path);
    }
    if (!best) {
        for (const std::string& path : files)
            consider(path);
    }
    return best;
}

// What keeps this installation from checking or updating, as far as it shows without a check:
// each problem in the words of the check's refusal where there is one.
std::vector<std::string> setupProblems(const zkhost::HostConfig& config,
                                       hostimpl::HostEnvironment& env) {
    std::vector<std::string> problems;
    // The working directory: the check writes its archives there (or creates it).
    std::string directory = config.working;
    struct stat st;
    while (::stat(directory.c_str(), &st) != 0 && errno == ENOENT && directory.size() > 1) {
        const size_t slash = directory.find_last_of('/', directory.size() - 2);
        directory = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : directory.substr(0, slash);
    }
    const std::string working = "the working directory " + config.working;
    const std::string where =
        directory == config.working ? working : working + " cannot be made in " + directory;
    if (::stat(directory.c_str(), &st) != 0)
        problems.push_back(where + ": " + std::strerror(errno));
    else if (!S_ISDIR(st.st_mode))
        problems.push_back(where + ": it is not a directory");
    else if (::access(directory.c_str(), W_OK | X_OK) != 0)
        problems.push_back(where + ": " + std::strerror(errno));
    // The extraction tool, as the check finds it: the file "unrar" of the component "utility".
    zko::ref_ptr<zko::Component> utility = installedUtility(config);
    if (!utility) {
        problems.push_back("the component \"utility\" is not installed");
    } else {
        const std::string tool = utility->resolve("unrar");
        if (::stat(tool.c_str(), &st) != 0)
            problems.push_back("the extraction tool " + tool +
                               " of the component \"utility\" does not exist");
        else if (!S_ISREG(st.st_mode))
            problems.push_back("the extraction tool " + tool +
                               " of the component \"utility\" is not a file");
        else if (::access(tool.c_str(), X_OK) != 0)
            problems.push_back(
                "the extraction tool " + tool +
                " of the component \"utility\" cannot be run: " + std::strerror(errno));
    }
    // The update centers: a name that does not resolve here reaches no server (unless a proxy
    // resolves it).
    if (config.centers.empty())
        problems.push_back("the host lists no update center");
    const bool proxy = proxyConfigured(env);
    std::set<std::string> looked;  // each name is looked up once
    for (size_t i = 0; i < config.centers.size() && !proxy; ++i) {
        for (const wxString& address :
             {config.centers[i].simpleVersionUrl, config.centers[i].registryUrl}) {
            const std::string url = zko::toAnsi(address);
            const std::string host = urlHost(url);
            if (!looked.insert(host).second)
                continue;
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
            if (found)
                ::freeaddrinfo(found);
            if (error != 0)
                problems.push_back("update center " + std::to_string(i + 1) + ": " + url +
                                   ": name " + host + " not resolved (" + ::gai_strerror(error) +
                                   ")");
        }
    }
    // The trusted keys, as the check reads them.
    zko::ComponentResources* resources = env.resourceRegistry.getResources("updateservice", 1);
    const std::string keys =
        resources ? zko::toAnsi(resources->getResourcePath("trusted.pub")) : std::string();
    if (!keys.empty() && ::lstat(keys.c_str(), &st) == 0) {
        std::ifstream in(keys, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<zktrust::PublicKey> parsed;
        if (!in.good() && !in.eof())
            problems.push_back("the trusted keys " + keys + " cannot be read");
        else if (zktrust::holdsSecretKey(text))
            problems.push_back("the trusted keys " + keys + " " + zktrust::secretKeyWarning());
        else if (!zktrust::parsePublicKeys(text, parsed))
            problems.push_back("the trusted keys " + keys + " hold no minisign public key");
    }
    return problems;
}

int runStatus(zko::UpdateServiceApi* service, const zkhost::HostConfig& config,
              hostimpl::HostEnvironment& env) {
    std::printf("%s\n", service->getName().c_str());
    std::printf("check completed: %s\n", service->isCheckCompleted() ? "yes" : "no");
    // This process runs none: another one may, and its lock says so.
    const std::string lockFile = zko::composeFullFileName(config.working, zkplatform::kRunLockName);
    const zkplatform::RunLock::Holder holder = zkplatform::RunLock::holderOf(lockFile);
    int result = kExitOk;
    if (service->isUpdating()) {
        std::printf("updating: yes\n");
    } else if (holder.held) {
        std::printf(
            "updating: another run is under way on this installation: process %ld holds "
            "%s\n",
            holder.pid, lockFile.c_str());
        result = kExitBusy;
    } else {
        std::printf("updating: no\n");
    }
    std::vector<std::string> problems = setupProblems(config, env);
    if (!holder.error.empty())
        problems.push_back(holder.error);
    if (!problems.empty()) {
        std::printf("This installation cannot be checked or updated:\n");
        for (const std::string& problem : problems) {
            zko::logLine(5, "Setup problem: ", problem);
            std::printf("  %s\n", printable(problem).c_str());
        }
        result = kExitSetup;
    }
    std::fflush(stdout);
    return result;
}

// Text for one line of output: control characters (and the backslash) are written as \xHH.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A remote component the service kept: its id and version.
struct Found {
    std::string id;
    zko::Version version;
};

// What the check found, as the service reports it in its log: the "Found Remote component" line
// of every component that its registry load keeps (after the release and OS filters and the id
// checks, one line per id). Only the last attempt counts: every download of a version list or a
// registry starts the collection anew, so a server that failed half-way leaves nothing behind.
class FoundComponents {
public:
    void observe(const std::string& message) {
        if (startsWith(message, "Download simpleversion from update center ") ||
            startsWith(message, "Download registry from update center ")) {
            found_.clear();
            registryLoaded_ = startsWith(message, "Download registry ");
            return;
        }
        Found f;
        if (parseFound(message, &f))
            found_.push_back(f);
    }
    const std::vector<Found>& found() const { return found_; }
    // Whether the attempt that counts loaded a registry. A check that completes without one
    // found the version list equal to the installed components: same ids, no version newer.
    bool registryLoaded() const { return registryLoaded_; }

private:
    // "Found Remote component Type = <type>, ComID = <id>, Version = <a>.<b>.<c>.<d>, Name = ...":
    // the id is the shortest text after "ComID = " that a version and ", Name = " follow (one
    // line per component the registry load keeps: read by hand, a regular expression per line
    // costs seconds at 100,000 components).
    static bool parseFound(const std::string& message, Found* found) {
        static const std::string kPrefix = "Found Remote component Type = ";
        static const std::string kId = ", ComID = ";
        static const std::string kVersion = ", Version = ";
        static const std::string kName = ", Name = ";
        if (!startsWith(message, kPrefix))
            return false;
        const size_t comma = message.find(',', kPrefix.size());
        if (comma == std::string::npos || message.compare(comma, kId.size(), kId) != 0)
            return false;
        const size_t idStart = comma + kId.size();
        for (size_t at = message.find(kVersion, idStart); at != std::string::npos;
             at = message.find(kVersion, at + 1)) {
            size_t pos = at + kVersion.size();
            zko::Version version;
            bool ok = true;
            for (int i = 0; i < 4 && ok; ++i) {
                if (i > 0)
                    ok = pos < message.size() && message[pos++] == '.';
                const size_t digits = pos + (pos < message.size() && message[pos] == '-');
                size_t end = digits;
                while (end < message.size() && message[end] >= '0' && message[end] <= '9')
                    ++end;
                ok = ok && end > digits;
                if (ok)
                    version.number[i] =
                        static_cast<int32_t>(std::strtol(message.c_str() + pos, nullptr, 10));
                pos = end;
            }
            if (ok && message.compare(pos, kName.size(), kName) == 0) {
                found->id = message.substr(idStart, at - idStart);
                found->version = version;
                return true;
            }
        }
        return false;
    }

    std::vector<Found> found_;
    bool registryLoaded_ = false;
};

bool lower(const zko::Version& a, const zko::Version& b) {
    for (int i = 0; i < 4; ++i) {
        if (a.number[i] != b.number[i])
            return a.number[i] < b.number[i];
    }
    return false;
}

// The found components that an update would select: not installed, or installed in a lower
// version (the update job's own rule).
struct Newer {
    std::string id;
    std::string installed;  // empty when not installed
    std::string remote;
};

std::vector<Newer> newerComponents(const std::vector<Found>& found,
                                   hostimpl::HostEnvironment& env) {
    std::vector<Newer> result;
    for (const Found& f : found) {
        zko::Component* local = env.componentRegistry.getComponent(f.id);
        if (!local || lower(local->version, f.version))
            result.push_back(
                {f.id, local ? local->version.toString() : std::string(), f.version.toString()});
    }
    std::sort(result.begin(), result.end(),
              [](const Newer& a, const Newer& b) { return a.id < b.id; });
    return result;
}

// The outcome of a check as the host saw it.
struct CheckOutcome {
    int code = 0;                      // 4 finished, 5 failed, 0 no outcome in time
    bool timedOut = false;             // the timeout ended the wait
    bool cancelled = false;            // a cancel signal ended the wait
    bool failedAtStart = false;        // refused inside checkForUpdates
    std::vector<Found> found;          // what the service's registry load kept
    bool registryLoaded = false;       // a registry was loaded (else found is empty)
    std::vector<std::string> reasons;  // the service's lines that say what failed, in order
};

// The service's line at the start of a check without trusted keys.
const char* const kNotVerified = "Warning!!! No trusted key ";

bool isReason(const std::string& message) {
    for (const char* prefix :
         {"Cannot ", "Warning", "SimpleVersionFile ", "Failed ", "Download of ",
          "Download stopped: ", "The extraction left no ", "Toolkit assertion ", "Refused ",
          "Registry ", "Artifact list ", "Skipped ", "The extraction tool ", "Extraction of "}) {
        if (startsWith(message, prefix))
            return true;
    }
    // A file of the center over one of the reader's limits: "<file> is larger than the limit of
    // ...", "... is nested deeper than the limit of ...".
    return message.find(" than the limit of ") != std::string::npos;
}

// Runs the check and waits for its notification, until it made no progress for `timeoutSeconds`.
// What the service found and why it failed are taken from its log lines while the check runs.
CheckOutcome waitForCheck(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env,
                          LogBook& logBook, int timeoutSeconds, const std::string& configFile) {
    CheckOutcome outcome;
    auto found = std::make_shared<FoundComponents>();
    auto reasons = std::make_shared<std::vector<std::string>>();
    logBook.setObserver([found, reasons](int level, const std::string& message) {
        found->observe(message);
        if (level <= 5 && isReason(message))
            reasons->push_back(message);
        // Nothing of the center is verified: the user must know, not only the log.
        static bool warned = false;
        if (!warned && startsWith(message, kNotVerified)) {
            warned = true;
            eraseProgress();
            std::fprintf(stderr, "zkhost: %s\n", printable(message).c_str());
        }
    });
    // The bus keeps its listeners: this one outlives the wait and must not refer to it.
    auto code = std::make_shared<int>(0);
    env.eventBus.addListener([code](zko::Event* event) {
        auto* notify = dynamic_cast<zko::NotifyEvent*>(event);
        if (notify && notify->serviceName == "UpdateService" && *code == 0) {
            *code = notify->code;
            // Ends the event loop once this event has been handled; does nothing before it runs.
            if (app())
                app()->ExitMainLoop();
        }
    });
    *code = 0;
    const bool completedBefore = service->checkForUpdates();
    if (completedBefore) {
        *code = 4;
    } else if (*code != 0) {
        outcome.failedAtStart = true;
    } else if (!env.configInfo->updateCheckEnabled) {
        // The service refuses this without a word; the host knows why, since it said no.
        zko::logLine(1,
                     "Cannot start the update check: it is disabled (Switches/"
                     "UpdateCheckEnabled=false in ",
                     configFile, ")");
        *code = 5;
        outcome.failedAtStart = true;
    }
    if (*code == 0) {
        runLoop(timeoutSeconds, &outcome.timedOut);
    }
    // No line reaches the observer after this: the lists are ours to read.
    logBook.setObserver({});
    outcome.code = *code == 4 || *code == 5 ? *code : 0;
    // A failure after a signal is the signal's doing: Ctrl-C in a terminal also reaches the
    // extraction tool, which is in zkhost's process group.
    outcome.cancelled =
        (outcome.code == 0 && g_cancelSignal != 0) || (outcome.code == 5 && signalReceived());
    *code = -1;  // later notifications are not this wait's
    outcome.found = found->found();
    outcome.registryLoaded = found->registryLoaded();
    outcome.reasons = *reasons;
    if (outcome.failedAtStart) {
        for (const auto& reason : outcome.reasons)
            std::fprintf(stderr, "zkhost: %s\n", printable(reason).c_str());
    }
    return outcome;
}

void printCheckFailure(const CheckOutcome& outcome) {
    std::printf(outcome.failedAtStart ? "The check could not start.\n" : "The check failed.\n");
    for (const auto& r : outcome.reasons)
        std::printf("  %s\n", printable(r).c_str());
    if (outcome.reasons.empty())
        std::printf("  the update service gave no reason\n");
}

int runCheck(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env, LogBook& logBook,
             int timeoutSeconds, const std::string& configFile) {
    const CheckOutcome outcome = waitForCheck(service, env, logBook, timeoutSeconds, configFile);
    if (outcome.cancelled) {
        std::printf("Cancelled: the check did not complete.\n");
        return kExitCancelled;
    }
    if (outcome.code == 4) {
        std::vector<Newer> newer = newerComponents(outcome.found, env);
        if (newer.empty()) {
            std::printf("Up to date: no newer components on the update center.\n");
            return kExitOk;
        }
        std::printf("Updates available:\n");
        for (const auto& n : newer)
            std::printf("  %s: installed %s, available %s\n", printable(n.id).c_str(),
                        n.installed.empty() ? "(none)" : n.installed.c_str(), n.remote.c_str());
        return kExitUpdates;
    }
    if (outcome.code == 5) {
        printCheckFailure(outcome);
        return kExitCheckFailed;
    }
    if (outcome.timedOut)
        std::printf("No outcome: the check made no progress for %d seconds.\n", timeoutSeconds);
    else
        std::printf("No outcome (the event loop ended).\n");
    return kExitTimeout;
}

// The progress lines of an update run, taken from the service's log lines.
void printProgress(const std::string& message, std::map<std::string, std::string>* reasons) {
    static const std::string kUnpacked = "Artifact unpacked ";
    static const std::string kDownloadFailed = "Warning!!! download artifact failed, ";
    static const std::string kExtractFailed = "Warning!!! file extract artifact failed ";
    static const std::string kComponentFailed = "Component failed to update ";
    static const std::string kNotUpdated = "Component ";
    if (startsWith(message, kUnpacked)) {
        eraseProgress();
        std::printf("artifact %s: downloaded and unpacked\n",
                    printable(message.substr(kUnpacked.size())).c_str());
    } else if (startsWith(message, kDownloadFailed)) {
        std::string location = message.substr(kDownloadFailed.size());
        location = location.substr(0, location.rfind("retry times:"));
        eraseProgress();
        std::printf("artifact %s: download failed\n", printable(location).c_str());
    } else if (startsWith(message, kExtractFailed)) {
        const std::string location = message.substr(kExtractFailed.size());
        eraseProgress();
        std::printf("artifact %s: unpacking failed\n", printable(location).c_str());
    } else if (startsWith(message, kNotUpdated) &&
               message.find(" not updated: ") != std::string::npos) {
        // "Component <id> not updated: <cause>": the cause belongs to that component alone.
        const size_t at = message.find(" not updated: ");
        (*reasons)[message.substr(kNotUpdated.size(), at - kNotUpdated.size())] +=
            message.substr(at + 14) + "; ";
    } else if (startsWith(message, kComponentFailed)) {
        eraseProgress();
        std::printf("component %s: failed\n",
                    printable(message.substr(kComponentFailed.size())).c_str());
    } else if (startsWith(message, "Cannot write main file ") ||
               (startsWith(message, "batch copy registry files, res = ") &&
                std::atol(message.c_str() + 33) <= 32) ||
               startsWith(message, "Main component entry file ") ||
               startsWith(message, "Cannot copy the registry files ") ||
               startsWith(message, "Cannot complete the registry update") ||
               startsWith(message, "Cannot finish the registry update") ||
               startsWith(message, "Another update run ")) {
        (*reasons)[""] += message + "; ";
    }
}

// Runs a check, then the update of `ids` (every newer component when empty), and waits for the
// run's component event.
int runUpdate(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env, LogBook& logBook,
              const Options& options, const zkhost::HostConfig& config) {
    const CheckOutcome check =
        waitForCheck(service, env, logBook, options.timeoutSeconds, options.config);
    if (check.cancelled) {
        std::printf("Cancelled: the check did not complete; nothing was updated.\n");
        return kExitCancelled;
    }
    if (check.code == 5) {
        printCheckFailure(check);
        return kExitCheckFailed;
    }
    if (check.code != 4) {
        std::printf("No outcome of the check: it made no progress for %d seconds.\n",
                    options.timeoutSeconds);
        return kExitTimeout;
    }
    // An id the update center does not have is a mistake of the request (a misspelt id would
    // otherwise read as "up to date"): nothing is updated.
    std::vector<std::string> unknown;
    for (const std::string& id : options.ids) {
        const bool known = check.registryLoaded
                               ? std::any_of(check.found.begin(), check.found.end(),
                                             [&id](const Found& f) { return f.id == id; })
                               : env.componentRegistry.getComponent(id) != nullptr;
        if (!known && std::find(unknown.begin(), unknown.end(), id) == unknown.end())
            unknown.push_back(id);
    }
    if (!unknown.empty()) {
        for (const std::string& id : unknown) {
            zko::logLine(5, "The update center has no component ", id);
            std::printf("The update center has no component %s.\n", printable(id).c_str());
        }
        std::printf("Nothing was updated.\n");
        return kExitUnknownId;
    }
    std::vector<std::string> request = options.ids;
    if (request.empty()) {
        // Every component the service found: the job itself selects the newer ones.
        for (const Found& f : check.found)
            request.push_back(f.id);
    }
    if (request.empty()) {
        std::printf("Up to date: nothing to update.\n");
        return kExitOk;
    }
    std::map<std::string, std::string> before;
    for (const std::string& id : request) {
        zko::Component* local = env.componentRegistry.getComponent(id);
        before[id] = local ? local->version.toString() : std::string("(none)");
    }

    std::map<std::string, std::string> reasons;
    // Every line of the run that reads as a failure, for a failure whose cause zkhost does not
    // know by its line.
    std::vector<std::string> failureLines;
    logBook.setObserver([&reasons, &failureLines](int level, const std::string& message) {
        printProgress(message, &reasons);
        if (level <= 5 && isReason(message))
            failureLines.push_back(message);
    });
    int outcome = -1;
    env.eventBus.addListener([&outcome](zko::Event* event) {
        auto* component = dynamic_cast<zko::ComponentEvent*>(event);
        if (component && outcome < 0) {
            outcome = component->code;
            app()->ExitMainLoop();
        }
    });
    const std::vector<std::string> selected = service->updateComponents(request);
    if (selected.empty() && outcome < 0) {
        logBook.setObserver({});
        std::printf("Up to date: nothing to update.\n");
        return kExitOk;
    }
    if (outcome < 0) {
        runLoop(options.timeoutSeconds, nullptr);
    }
    logBook.setObserver({});

    if (outcome == 1) {
        std::printf(
            "Refused: the installed version.control does not match the update center's; "
            "a new installation is needed.\n");
        return kExitRefused;
    }
    // A signal without a window to press Cancel in: the run is abandoned as a cancel, and the
    // unload stops its downloads and extractions.
    if ((outcome < 0 && g_cancelSignal) || (outcome == 4 && signalReceived()))
        outcome = 2;
    if (outcome < 0) {
        std::printf("No outcome of the update: it made no progress for %d seconds.\n",
                    options.timeoutSeconds);
        return kExitTimeout;
    }
    // What the next start of the host will see: a component is installed once the run has
    // committed it, whatever the run's outcome.
    hostimpl::ComponentRegistryImpl after;
    after.loadDirectory(config.componentRegistry, nullptr);
    std::map<std::string, std::string> now;
    size_t changed = 0;
    for (const std::string& id : selected) {
        zko::Component* component = after.getComponent(id);
        now[id] = component ? component->version.toString() : std::string("(none)");
        if (now[id] != before[id]) {
            ++changed;
            std::printf("component %s: installed\n", printable(id).c_str());
        }
    }
    // A failure always says why: the causes zkhost knows by their lines, else every line of the
    // run that reads as a failure.
    const auto joined = [](const std::string& causes) {
        return causes.size() >= 2 ? causes.substr(0, causes.size() - 2) : causes;
    };
    std::string unknownCause;
    if (outcome == 4) {
        for (const std::string& line : failureLines)
            unknownCause += line + "; ";
        unknownCause = unknownCause.empty() ? std::string("the update service gave no reason")
                                            : joined(unknownCause);
    }
    std::printf(outcome == 0   ? "Updated:\n"
                : outcome == 2 ? "Cancelled:\n"
                               : "The update failed:\n");
    bool causeShown = false;
    for (const std::string& id : selected) {
        if (now[id] != before[id]) {
            std::printf("  %s: %s -> %s\n", printable(id).c_str(), before[id].c_str(),
                        now[id].c_str());
        } else {
            std::string why = joined(reasons[id] + reasons[""]);
            if (why.empty())
                why = unknownCause;
            causeShown = causeShown || !why.empty();
            std::printf("  %s: not updated, still %s%s%s\n", printable(id).c_str(),
                        before[id].c_str(), why.empty() ? "" : ": ", printable(why).c_str());
        }
    }
    if (outcome == 4 && !causeShown) {
        // The run's own cause (a commit that failed at its last steps, say) is not on a line
        // above: it follows them.
        const std::string why = reasons[""].empty() ? unknownCause : joined(reasons[""]);
        std::printf("  the run failed: %s\n", printable(why).c_str());
    }
    if (outcome == 4 && !selected.empty() && changed == selected.size())
        std::printf(
            "The installation is complete all the same: the next start uses the versions "
            "above.\n");
    return outcome == 0 ? kExitOk : outcome == 2 ? kExitCancelled : kExitUpdateFailed;
}

// A fresh installation may have no working directory yet: the check and the update create it,
// with its missing parents, before anything (the log file, say) is opened in it. Returns the line
// to log ("" when nothing was done); a directory that cannot be made is named on standard error,
// and the check then fails with the service's own cause.
std::string prepareWorkingDirectory(const Options& options, const zkhost::HostConfig& config) {
    if (options.command == "status")
        return std::string();
    struct stat st;
    if (::lstat(config.working.c_str(), &st) == 0 || errno != ENOENT)
        return std::string();
    if (zko::makeDirectory(config.working))
        return "Created the working directory " + config.working;
    const std::string why = std::strerror(errno);
    std::fprintf(stderr, "zkhost: cannot create the working directory %s: %s\n",
                 config.working.c_str(), why.c_str());
    return "Cannot create the working directory " + config.working + ": " + why;
}

int runHost(const Options& options, const zkhost::HostConfig& config,
            const std::string& workingNote) {
    zko::Registry* registry = zko::Registry::instance(true);
    registry->rootDirectory = config.root;
    registry->alternateRootDirectory = config.alternateRoot;

    // One run at a time per installation: the lock is held until zkhost ends.
    zkplatform::RunLock runLock;
    const std::string lockFile = zko::composeFullFileName(config.working, zkplatform::kRunLockName);
    if (options.command != "status" && runLock.tryAcquire(lockFile) == zkplatform::RunLock::kBusy) {
        std::fprintf(stderr,
                     "zkhost: another run is under way on this installation: process %ld holds "
                     "%s\n",
                     runLock.holder(), lockFile.c_str());
        return kExitBusy;
    }

    LogBook logBook(config.logFile, config.logLevel);
    if (!config.logFile.empty() && !logBook.fileOk())
        std::fprintf(stderr, "zkhost: cannot open the log file %s; logging to standard error\n",
                     config.logFile.c_str());
    // The update command follows the run through the service's detail lines; the log keeps
    // the configured level.
    // The check's outcome and reasons come from the service's level-5 lines, so they are always
    // made; the log keeps the configured level.
    zko::g_level = options.command == "update"  ? std::max(config.logLevel, 7)
                   : options.command == "check" ? std::max(config.logLevel, 5)
                                                : config.logLevel;
    zkhost::RunActivity activity(config.working);
    g_activity = &activity;
    zko::setLogSink([&logBook, &activity](int level, const std::string& line) {
        activity.logged();
        logBook.write(level, line);
    });
    if (!workingNote.empty())
        zko::logLine(5, workingNote);
    // On a terminal, the update shows what it fetches as it goes.
    std::unique_ptr<zkhost::FetchProgress> progress;
    if (options.command == "update") {
        progress = std::make_unique<zkhost::FetchProgress>(stdout, config.working);
        if (progress->enabled()) {
            g_progress = progress.get();
            logBook.setTap([watch = progress.get()](const std::string& m) { watch->observe(m); });
        }
    }
    // The toolkit deletes its log target when it is cleaned up.
    delete wxLog::SetActiveTarget(new zkhost::ToolkitLog);

    // What plug-ins rely on: sockets initialised on the main thread; with the window, the XRC
    // store with every standard handler and the image handlers.
    wxSocketBase::Initialize();
    if (g_gui)
        g_gui->initHandlers();

    int result = kExitOk;
    {
        hostimpl::HostEnvironment env;
        configureEnvironment(config, env);
        std::vector<std::string> rejected;
        // status needs only "utility" of them (setupProblems).
        if (options.command != "status")
            env.componentRegistry.loadDirectory(config.componentRegistry, &rejected);
        for (const auto& path : rejected)
            std::fprintf(stderr, "zkhost: warning: %s is not a valid component description\n",
                         path.c_str());
        if (!wxDirExists(zko::toUnicode(config.componentRegistry))) {
            zko::logLine(1, "The component registry directory ", config.componentRegistry,
                         " does not exist: no component is installed");
            std::fprintf(stderr,
                         "zkhost: the component registry directory %s does not exist: no "
                         "component is installed\n",
                         config.componentRegistry.c_str());
        }
        env.eventBus.addListener(
            [](zko::Event* event) { zko::logLine(5, "Host event: ", event->toString()); });
        hostimpl::HostEnvironment::setCurrent(&env);

        hostimpl::PluginLoader loader;
        loader.loadDirectory(config.pluginDirectory);
        for (const auto& failure : loader.failures())
            std::fprintf(stderr, "zkhost: plug-in %s was not loaded: %s\n", failure.name.c_str(),
                         failure.reason.c_str());

        auto* service = dynamic_cast<zko::UpdateServiceApi*>(
            env.serviceRegistry.findService("updateservice", 1));
        if (!service) {
            std::fprintf(stderr,
                         "zkhost: no plug-in in %s registered the service \"updateservice\"\n",
                         config.pluginDirectory.c_str());
            result = kExitNoService;
        } else if (options.command == "status") {
            result = runStatus(service, config, env);
        } else if (options.command == "check") {
            result = runCheck(service, env, logBook, options.timeoutSeconds, options.config);
        } else {
            result = runUpdate(service, env, logBook, options, config);
        }
        service = nullptr;
        // The summary is complete, and out, before the plug-in goes: whatever its unload does
        // (stopping the downloads and extractions still going), nothing of it is lost.
        if (result != kExitOk && result != kExitUpdates) {
            if (!config.logFile.empty() && logBook.fileOk())
                std::fprintf(stderr, "zkhost: the log is in %s\n", config.logFile.c_str());
            else
                std::fprintf(stderr, "zkhost: the log went to standard error\n");
        }
        std::fflush(stdout);
        std::fflush(stderr);

        // Events may name a plug-in's objects: release them while the plug-ins are loaded.
        env.eventBus.events.clear();
        loader.unloadAll();
        hostimpl::HostEnvironment::setCurrent(nullptr);
    }
    zko::setLogSink(nullptr);
    g_activity = nullptr;
    logBook.setTap({});
    g_progress = nullptr;
    wxSocketBase::Shutdown();
    return result;
}

// Child processes (the extraction tool) inherit descriptors 1 and 2: their output goes to the log
// file, or nowhere when the log is standard error, never into what zkhost prints. zkhost's own
// streams move to copies of the original descriptors first.
void keepChildOutputAway(const std::string& logFile) {
    const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int target = -1;
    if (!logFile.empty())
        target = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (target < 0)
        target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE* newOut = out >= 0 ? ::fdopen(out, "w") : nullptr;
    FILE* newErr = err >= 0 ? ::fdopen(err, "w") : nullptr;
    if (target < 0 || !newOut || !newErr) {
        // Nothing changes: better the tool's lines in the output than no output.
        if (newOut)
            std::fclose(newOut);
        else if (out >= 0)
            ::close(out);
        if (newErr)
            std::fclose(newErr);
        else if (err >= 0)
            ::close(err);
        if (target >= 0)
            ::close(target);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(target, 1);
    ::dup2(target, 2);
    ::close(target);
    std::setvbuf(newErr, nullptr, _IONBF, 0);
    stdout = newOut;  // glibc's standard streams can be replaced
    stderr = newErr;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int early = parseArguments(argc, argv, &options);
    if (early >= 0)
        return early;

    zkhost::HostConfig config;
    std::string error;
    if (!zkhost::loadHostConfig(options.config, &config, &error)) {
        std::fprintf(stderr, "zkhost: %s\n", error.c_str());
        return kExitConfig;
    }

    const std::string workingNote = prepareWorkingDirectory(options, config);
    if (options.command != "status" && !zkhost::installCancelSignals())
        std::fprintf(stderr, "zkhost: cannot watch for SIGINT, SIGTERM and SIGHUP: %s\n",
                     std::strerror(errno));
    keepChildOutputAway(config.logFile);

    // A toolkit assertion would open a modal dialog and hang an unattended run: it goes to the
    // log instead (wxWidgets 3.2 can assert on its wake-up pipe when child processes end while
    // worker threads queue events).
    wxSetAssertHandler([](const wxString& file, int line, const wxString& function,
                          const wxString& condition, const wxString& message) {
        zko::logLine(1, "Toolkit assertion ", file, ":", line, " in ", function, ": ", condition,
                     " ", message);
    });
    // Only the update run shows a window, and only where there is a display: without one (a
    // timer, a cron job, a service) zkhost is a console host, and the service updates without
    // its window. Status and check never connect to a display, nor map the GUI toolkit: that is
    // zkhost's GUI part, loaded here only. Once loaded it stays until zkhost ends: the toolkit's
    // GUI libraries (GTK, Xlib) are not made to be unloaded, and keep what they allocated when
    // they were loaded.
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (options.command == "update" && hasDisplay()) {
        g_guiLibrary = new zkplatform::LoadableLibrary;
        std::string why;
        const zkhost::HostGui* gui = loadHostGui(*g_guiLibrary, &why);
        if (!gui) {
            std::fprintf(stderr,
                         "zkhost: cannot load the GUI part: %s; updating without the window\n",
                         why.c_str());
        } else {
            const int started = gui->start(&wxArgc, wxArgv, &g_keptLoop);
            if (started == zkhost::kGuiToolkitFailed) {
                std::fprintf(stderr, "zkhost: cannot initialise the GUI toolkit\n");
                return kExitToolkit;
            }
            if (started == zkhost::kGuiNoDisplay)
                std::fprintf(stderr,
                             "zkhost: cannot open the display; updating without the window\n");
            else
                g_gui = gui;
        }
    }
    if (!g_gui) {
        auto* console = new ZkConsoleApp;
        wxAppConsole::SetInstance(console);
        if (!wxEntryStart(wxArgc, wxArgv) || !app()->CallOnInit()) {
            std::fprintf(stderr, "zkhost: cannot initialise the toolkit\n");
            return kExitToolkit;
        }
        g_keptLoop = console;
    }
    g_keptLoop->makeKeptLoop();
    std::unique_ptr<zkhost::CancelSignalWatch> signals;
    if (options.command != "status")
        signals = std::make_unique<zkhost::CancelSignalWatch>(onCancelSignal);
    int result = runHost(options, config, workingNote);
    signals.reset();
    std::fflush(stdout);
    g_keptLoop->dropKeptLoop();
    wxAppConsole::GetInstance()->OnExit();
    wxEntryCleanup();
    g_keptLoop = nullptr;
    g_gui = nullptr;
    return result;
}
