// zkhost: the reference host application. It provides the host contract over an installation
// tree described by an INI file, loads the plug-ins of its plug-in directory and drives the update
// service from the command line.

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/socket.h>
#include <wx/timer.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/zkhost/host_config.h"
#include "host/update_service_api.h"
#include "hostimpl/host_environment.h"
#include "hostimpl/plugin_loader.h"
#include "zko/event.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"
#include "zko/strings.h"
#include "zko/version.h"
#include "zko/xml.h"

namespace {

enum ExitCode {
    kExitOk = 0,           // status printed; check: everything is up to date
    kExitUpdates = 1,      // check: updates are available
    kExitCheckFailed = 2,  // check: the check failed
    kExitTimeout = 3,      // check: no outcome within the timeout
    kExitUsage = 64,       // bad command line
    kExitConfig = 65,      // missing or invalid configuration
    kExitNoService = 69,   // the update service is not available
    kExitToolkit = 70,     // the GUI toolkit could not be initialised
};

const char* const kUsage =
    "Usage: zkhost --config FILE [--timeout SECONDS] COMMAND\n"
    "\n"
    "The reference host of the update service: it provides the host services over the\n"
    "installation that FILE describes, loads the plug-ins of its plug-in directory and asks the\n"
    "\"updateservice\" plug-in to act.\n"
    "\n"
    "Commands:\n"
    "  status    print the service's name, whether a check has completed and whether an update\n"
    "            is running\n"
    "  check     check the update centers for newer components and print the outcome: up to\n"
    "            date; the newer components with their installed and remote versions; or the\n"
    "            reason of the failure\n"
    "\n"
    "Options:\n"
    "  --config FILE      the host configuration (INI; see docs/zkhost.md)\n"
    "  --timeout SECONDS  check: give up after this many seconds (default 120)\n"
    "  --help             show this text\n"
    "\n"
    "Exit codes:\n"
    "  0   success; check: everything is up to date\n"
    "  1   check: updates are available\n"
    "  2   check: the check failed\n"
    "  3   check: no outcome within the timeout\n"
    "  64  bad command line\n"
    "  65  missing or invalid configuration\n"
    "  69  the update service is not available (plug-in missing or not registered)\n"
    "  70  the GUI toolkit could not be initialised (no display?)\n";

struct Options {
    std::string config;
    std::string command;
    int timeoutSeconds = 120;
};

// Returns -1 to go on, or the exit code.
int parseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--config" || arg == "--timeout") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zkhost: %s needs a value\n%s", arg.c_str(), kUsage);
                return kExitUsage;
            }
            std::string value = argv[++i];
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
        } else {
            std::fprintf(stderr, "zkhost: unexpected argument %s\n", arg.c_str());
            return kExitUsage;
        }
    }
    if (options->config.empty()) {
        std::fprintf(stderr, "zkhost: --config FILE is required\n%s", kUsage);
        return kExitUsage;
    }
    if (options->command != "status" && options->command != "check") {
        std::fprintf(stderr, "zkhost: %s\n%s",
                     options->command.empty() ? "no command given"
                                              : ("unknown command " + options->command).c_str(),
                     kUsage);
        return kExitUsage;
    }
    return -1;
}

class ZkHostApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// The log sink: the configured file or standard error, plus the recent lines for error reports.
class LogBook {
public:
    explicit LogBook(const std::string& file) {
        if (!file.empty())
            out_.open(file, std::ios::app);
    }
    bool fileOk() const { return out_.is_open(); }
    void write(int level, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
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
    env.globalUI->onOpenUrl = [](const wxString& url) { return wxLaunchDefaultBrowser(url); };
    // This host runs from a command line: messages for the user go to the log and to stderr.
    env.globalUI->onMessageBox = [](const hostimpl::GlobalUIImpl::MessageBoxCall& call) {
        zko::logLine(5, "Host message: ", call.caption, ": ", call.text);
        std::fprintf(stderr, "zkhost: %s: %s\n", zko::toAnsi(call.caption).c_str(),
                     zko::toAnsi(call.text).c_str());
        return 0;
    };
}

int runStatus(zko::UpdateServiceApi* service) {
    std::printf("%s\n", service->getName().c_str());
    std::printf("check completed: %s\n", service->isCheckCompleted() ? "yes" : "no");
    std::printf("updating: %s\n", service->isUpdating() ? "yes" : "no");
    std::fflush(stdout);
    return kExitOk;
}

// What the check found, read from the version list it extracted into the working directory.
struct Newer {
    std::string id;
    std::string installed;  // empty when not installed
    std::string remote;
};

std::vector<Newer> newerComponents(hostimpl::HostEnvironment& env) {
    std::vector<Newer> result;
    wxXmlDocument doc;
    std::string path = zko::composeFullFileName(env.fileService->working, "simpleversion");
    if (!zko::loadXmlDocument(doc, path) || !doc.GetRoot() ||
        doc.GetRoot()->GetName() != "Components")
        return result;
    for (wxXmlNode* node = doc.GetRoot()->GetChildren(); node; node = node->GetNext()) {
        if (node->GetType() != wxXML_ELEMENT_NODE || node->GetName() != "Component")
            continue;
        wxString id, version;
        if (!node->GetAttribute("ID", &id) || !node->GetAttribute("Version", &version))
            continue;
        zko::Version remote;
        remote.fromString(zko::toAnsi(version));
        zko::Component* local = env.componentRegistry.getComponent(zko::toAnsi(id));
        bool newer = !local;
        if (local) {
            for (int i = 0; i < 4 && !newer; ++i) {
                if (local->version.number[i] != remote.number[i]) {
                    newer = local->version.number[i] < remote.number[i];
                    break;
                }
            }
        }
        if (newer)
            result.push_back({zko::toAnsi(id), local ? local->version.toString() : std::string(),
                              remote.toString()});
    }
    return result;
}

// Runs the check and waits for its notification.
int runCheck(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env, LogBook& logBook,
             int timeoutSeconds) {
    int code = 0;
    env.eventBus.addListener([&code](zko::Event* event) {
        auto* notify = dynamic_cast<zko::NotifyEvent*>(event);
        if (notify && notify->serviceName == "UpdateService" && code == 0) {
            code = notify->code;
            // Ends the event loop once this event has been handled; does nothing before it runs.
            wxTheApp->ExitMainLoop();
        }
    });
    bool completedBefore = service->checkForUpdates();
    if (completedBefore)
        code = 4;
    bool timedOut = false;
    if (code == 0) {
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&timedOut](wxTimerEvent&) {
            timedOut = true;
            wxTheApp->ExitMainLoop();
        });
        timer.StartOnce(timeoutSeconds * 1000);
        wxTheApp->OnRun();
        timer.Stop();
    }
    if (code == 4) {
        std::vector<Newer> newer = newerComponents(env);
        if (newer.empty()) {
            std::printf("Up to date: no newer components on the update center.\n");
            return kExitOk;
        }
        std::printf("Updates available:\n");
        for (const auto& n : newer)
            std::printf("  %s: installed %s, available %s\n", n.id.c_str(),
                        n.installed.empty() ? "(none)" : n.installed.c_str(), n.remote.c_str());
        return kExitUpdates;
    }
    if (code == 5) {
        std::printf("The check failed.\n");
        std::vector<std::string> reasons;
        for (const auto& line : logBook.recent()) {
            size_t pos = line.find("- ");
            std::string message = pos == std::string::npos ? line : line.substr(pos + 2);
            if (message.rfind("Cannot ", 0) == 0 || message.rfind("Warning", 0) == 0 ||
                message.rfind("SimpleVersionFile ", 0) == 0 || message.rfind("Failed ", 0) == 0)
                reasons.push_back(message);
        }
        if (reasons.empty())
            reasons.push_back("the check could not start (see the log)\n");
        for (const auto& r : reasons)
            std::printf("  %s", r.c_str());
        return kExitCheckFailed;
    }
    std::printf("No outcome within %d seconds%s.\n", timeoutSeconds,
                timedOut ? "" : " (the event loop ended)");
    return kExitTimeout;
}

int runHost(const Options& options, const zkhost::HostConfig& config) {
    zko::Registry* registry = zko::Registry::instance(true);
    registry->rootDirectory = config.root;
    registry->alternateRootDirectory = config.alternateRoot;

    LogBook logBook(config.logFile);
    if (!config.logFile.empty() && !logBook.fileOk())
        std::fprintf(stderr, "zkhost: cannot open the log file %s; logging to standard error\n",
                     config.logFile.c_str());
    zko::g_level = config.logLevel;
    zko::setLogSink([&logBook](int level, const std::string& line) { logBook.write(level, line); });

    // What plug-ins rely on: sockets initialised on the main thread, the XRC store with every
    // standard handler.
    wxSocketBase::Initialize();
    wxXmlResource::Get()->InitAllHandlers();
    wxInitAllImageHandlers();

    int result = kExitOk;
    {
        hostimpl::HostEnvironment env;
        configureEnvironment(config, env);
        std::vector<std::string> rejected;
        env.componentRegistry.loadDirectory(config.componentRegistry, &rejected);
        for (const auto& path : rejected)
            std::fprintf(stderr, "zkhost: warning: %s is not a valid component description\n",
                         path.c_str());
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
            result = runStatus(service);
        } else {
            result = runCheck(service, env, logBook, options.timeoutSeconds);
        }
        service = nullptr;

        // Events may name a plug-in's objects: release them while the plug-ins are loaded.
        env.eventBus.events.clear();
        loader.unloadAll();
        hostimpl::HostEnvironment::setCurrent(nullptr);
    }
    zko::setLogSink(nullptr);
    wxSocketBase::Shutdown();
    return result;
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

    wxApp::SetInstance(new ZkHostApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "zkhost: cannot initialise the GUI toolkit (is there a display?)\n");
        return kExitToolkit;
    }
    int result = runHost(options, config);
    std::fflush(stdout);
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
