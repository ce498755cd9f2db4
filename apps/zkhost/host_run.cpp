#include "apps/zkhost/host_run.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/socket.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "apps/zkhost/cancel_signals.h"
#include "apps/zkhost/exit_codes.h"
#include "apps/zkhost/fetch_progress.h"
#include "apps/zkhost/gui/host_gui.h"
#include "apps/zkhost/host_loop.h"
#include "apps/zkhost/log_book.h"
#include "apps/zkhost/printable.h"
#include "apps/zkhost/report_view.h"
#include "apps/zkhost/rollback.h"
#include "apps/zkhost/run_activity.h"
#include "apps/zkhost/run_follower.h"
#include "apps/zkhost/status.h"
#include "apps/zkhost/toolkit_log.h"
#include "host/update_service_api.h"
#include "hostimpl/plugin_loader.h"
#include "platform/file_io.h"
#include "platform/run_lock.h"
#include "report/held_back.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"
#include "zko/strings.h"

namespace zkhost {

namespace {

// What a wait learns from the event bus. The bus keeps its listeners until it goes, long after
// the wait: each listener shares its state with the wait that added it, and the wait closes it
// when it ends, so that a later event changes nothing.
struct BusWait {
    int code;
    bool open = true;
};

}  // namespace

std::string prepareWorkingDirectory(const Options& options, const HostConfig& config) {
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

HostRun::HostRun(const Options& options, const HostConfig& config, HostLoop& loop)
    : options_(options), config_(config), loop_(loop) {}

HostRun::~HostRun() = default;

void HostRun::configureEnvironment(hostimpl::HostEnvironment& env) {
    const HostConfig& config = config_;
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
    // A web page is opened from the window only (the GUI part's table stays loaded until zkhost
    // ends).
    if (const HostGui* gui = loop_.gui())
        env.globalUI->onOpenUrl = [gui](const wxString& url) {
            return gui->openUrl(url.ToUTF8().data());
        };
    // This host runs from a command line: messages for the user go to the log and to stderr.
    env.globalUI->onMessageBox = [](const hostimpl::GlobalUIImpl::MessageBoxCall& call) {
        zko::logLine(5, "Host message: ", call.caption, ": ", call.text);
        std::fprintf(stderr, "zkhost: %s: %s\n", zko::toAnsi(call.caption).c_str(),
                     zko::toAnsi(call.text).c_str());
        return 0;
    };
}

CheckOutcome HostRun::waitForCheck(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env) {
    CheckOutcome outcome;
    auto wait = std::make_shared<BusWait>(BusWait{0});
    env.eventBus.addListener([wait](zko::Event* event) {
        auto* notify = dynamic_cast<zko::NotifyEvent*>(event);
        if (notify && notify->serviceName == "UpdateService" && wait->open && wait->code == 0) {
            wait->code = notify->code;
            // Ends the event loop once this event has been handled; does nothing before it runs.
            endWait();
        }
    });
    const bool completedBefore = service->checkForUpdates();
    if (completedBefore) {
        wait->code = zko::kCheckFinished;
    } else if (wait->code != 0) {
        outcome.failedAtStart = true;
    } else if (!env.configInfo->updateCheckEnabled) {
        // The service refuses this without a word; the host knows why, since it said no.
        const std::string line =
            "Cannot start the update check: it is disabled (Switches/UpdateCheckEnabled=false "
            "in " +
            options_.config + ")";
        zko::logLine(1, line);
        outcome.reasons.push_back(line);
        wait->code = zko::kCheckFailed;
        outcome.failedAtStart = true;
    }
    if (wait->code == 0) {
        loop_.run(options_.timeoutSeconds, &outcome.timedOut);
    }
    outcome.code =
        wait->code == zko::kCheckFinished || wait->code == zko::kCheckFailed ? wait->code : 0;
    // A failure after a signal is the signal's doing: Ctrl-C in a terminal also reaches the
    // extraction tool, which is in zkhost's process group.
    outcome.cancelled = (outcome.code == 0 && loop_.cancelSignal() != 0) ||
                        (outcome.code == zko::kCheckFailed && signalReceived());
    wait->open = false;  // later notifications are not this wait's
    follow();
    const zkreport::RunReport* report = follower_->latest();
    if (report && report->kind == zkreport::RunKind::Check) {
        // Held-back components, release notes and the retry time are printed from it.
        outcome.report = *report;
        outcome.reportRead = true;
        // Nothing of the center is verified: the user must know, not only the log.
        for (const std::string& warning : report->warnings)
            printWarning(warning, loop_);
        if (outcome.reasons.empty())
            outcome.reasons = report->notes;
    } else if (outcome.code == zko::kCheckFailed && outcome.reasons.empty()) {
        outcome.reasons = withoutReport();
    }
    if (outcome.code == zko::kCheckFinished)
        readCheckReport(&outcome);
    if (outcome.failedAtStart)
        printCheckRefusal(outcome);
    return outcome;
}

void HostRun::readCheckReport(CheckOutcome* outcome) const {
    std::vector<std::pair<std::string, std::string>> offered;
    bool fromRegistry = false;
    const zkreport::RunReport* report = follower_->latest();
    if (!report || !offeredByCheck(*report, &offered, &fromRegistry)) {
        zko::logLine(5, "Warning!!! the check left no run report in ", config_.working);
        std::fprintf(stderr,
                     "zkhost: warning: the check left no run report in %s: what it found is "
                     "unknown\n",
                     config_.working.c_str());
        return;
    }
    outcome->registryLoaded = fromRegistry;
    if (!fromRegistry)
        return;
    for (const auto& component : offered) {
        Found found{component.first, zko::Version()};
        if (found.version.fromString(component.second))
            outcome->found.push_back(found);
    }
}

int HostRun::runCheck(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env) {
    const CheckOutcome outcome = waitForCheck(service, env);
    return reportCheck(outcome, env, options_.timeoutSeconds);
}

int HostRun::runUpdate(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env) {
    const CheckOutcome check = waitForCheck(service, env);
    const int failed = reportCheckBeforeUpdate(check, options_.timeoutSeconds);
    if (failed >= 0)
        return failed;
    // An id the update center does not have is a mistake of the request (a misspelt id would
    // otherwise read as "up to date"): nothing is updated.
    const std::vector<Found>& found = check.found;
    std::vector<std::string> unknown;
    std::vector<std::string> ids;
    for (const std::string& id : options_.ids) {
        const bool heldBack =
            check.reportRead &&
            std::any_of(check.report.components.begin(), check.report.components.end(),
                        [&id](const zkreport::ComponentRecord& c) {
                            return c.id == id && c.outcome == "held-back";
                        });
        if (heldBack) {
            const bool rolledBack = zkreport::readHeldBack(config_.working).count(id) > 0;
            std::printf(rolledBack ? "%s is held back from this installation: it was rolled back; "
                                     "update --force %s takes it.\n"
                                   : "%s is held back from this installation by the phased "
                                     "rollout: update --force %s takes it.\n",
                        printable(id).c_str(), printable(id).c_str());
            continue;
        }
        ids.push_back(id);
    }
    for (const std::string& id : ids) {
        const bool known = check.registryLoaded
                               ? std::any_of(found.begin(), found.end(),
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
    std::vector<std::string> request = ids;
    if (request.empty() && !options_.ids.empty()) {
        std::printf("Nothing was updated.\n");
        return kExitOk;
    }
    if (request.empty()) {
        // Every component the service found: the job itself selects the newer ones.
        for (const Found& f : found)
            request.push_back(f.id);
    }
    if (request.empty()) {
        std::printf("Up to date: nothing to update.\n");
        return kExitOk;
    }
    UpdateOutcome outcome;
    for (const std::string& id : request) {
        zko::Component* local = env.componentRegistry.getComponent(id);
        outcome.before[id] = local ? local->version.toString() : std::string("(none)");
    }

    printSteps_ = true;
    auto wait = std::make_shared<BusWait>(BusWait{-1});
    env.eventBus.addListener([wait](zko::Event* event) {
        auto* component = dynamic_cast<zko::ComponentEvent*>(event);
        if (component && wait->open && wait->code < 0) {
            wait->code = component->code;
            endWait();
        }
    });
    outcome.selected = service->updateComponents(request);
    if (outcome.selected.empty() && wait->code < 0) {
        printSteps_ = false;
        wait->open = false;
        std::printf("Up to date: nothing to update.\n");
        return kExitOk;
    }
    if (wait->code < 0) {
        loop_.run(options_.timeoutSeconds, nullptr);
    }
    wait->open = false;  // later events are not this wait's
    outcome.code = wait->code;
    follow();  // the steps up to the run's end, before what is printed of it
    printSteps_ = false;
    const zkreport::RunReport* report = follower_->latest();
    if (report && report->kind == zkreport::RunKind::Update) {
        outcome.reported = true;
        outcome.report = *report;
    } else {
        outcome.report.notes = withoutReport();
    }
    // A signal without a window to press Cancel in: the run is abandoned as a cancel, and the
    // unload stops its downloads and extractions.
    if ((outcome.code < 0 && loop_.cancelSignal()) ||
        (outcome.code == zko::kUpdateFailed && signalReceived()))
        outcome.code = zko::kUpdateCancelled;
    return reportUpdate(outcome, config_.componentRegistry, options_.timeoutSeconds);
}

std::vector<std::string> HostRun::withoutReport() const {
    // The working directory could take no report (full, say): the log's last lines are all
    // there is to show, as they stand.
    std::vector<std::string> lines = {"(the run left no report in " + config_.working +
                                      "; the last lines of the log follow)"};
    for (std::string line : logBook_->recent()) {
        const size_t message = line.find("- ");
        line = message == std::string::npos ? line : line.substr(message + 2);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

void HostRun::follow() {
    if (!follower_ || !follower_->poll())
        return;
    for (const zkreport::StepRecord& step : follower_->takeSteps()) {
        if (step.kind == zkreport::StepKind::Download) {
            if (progress_)
                progress_->observe(step);
        } else if (printSteps_) {
            printUpdateStep(step, loop_);
        }
    }
}

void HostRun::applyForce() const {
    // The service learns of --force from the working directory (host/update_service_api.h):
    // without the Retry-After times it contacts every server; the ids listed are offered
    // whatever the rollout holds back.
    const std::string retry = zko::composeFullFileName(config_.working, zko::kRetryAfterFileName);
    if (std::remove(retry.c_str()) == 0)
        zko::logLine(5, "--force: the update centers' Retry-After times are overridden");
    if (options_.command != "update")
        return;
    std::string ids;
    for (const std::string& id : options_.ids)
        ids += id + "\n";
    if (ids.empty())
        ids = "*\n";  // every component
    const std::string forced =
        zko::composeFullFileName(config_.working, zko::kForcedUpdatesFileName);
    if (!zkplatform::writeFileAtomically(forced, ids))
        std::fprintf(stderr, "zkhost: warning: cannot write %s (%s): --force takes nothing\n",
                     forced.c_str(), zkplatform::lastFileError().c_str());
}

int HostRun::runCommand(zko::UpdateServiceApi* service, hostimpl::HostEnvironment& env) {
    // With --json, standard output carries the report alone.
    JsonOutput json(options_.json);
    if (options_.command == "rollback") {
        const unsigned long long before = runReportIdentity(config_.working);
        const int result = runRollback(options_.ids, config_);
        if (json.enabled())
            json.printRunReport(config_.working, before);
        return result;
    }
    // update --force: the versions a rollback held back (of its ids; none: all) are offered
    // again.
    if (options_.force && options_.command == "update" && !releaseHeldBack(options_.ids, config_))
        return kExitUpdateFailed;
    if (options_.command == "status") {
        StatusFacts facts;
        const int result = runStatus(service, config_, env, &facts);
        if (json.enabled())
            json.printStatus(facts, config_.working);
        return result;
    }
    if (options_.force)
        applyForce();
    const unsigned long long before = runReportIdentity(config_.working);
    const int result =
        options_.command == "check" ? runCheck(service, env) : runUpdate(service, env);
    // A request the check did not take (it did not start) is for this run only.
    if (options_.force)
        std::remove(zko::composeFullFileName(config_.working, zko::kForcedUpdatesFileName).c_str());
    if (json.enabled())
        json.printRunReport(config_.working, before);
    else if (options_.command == "update")
        printStoreCleanup(config_.working, before);
    return result;
}

int HostRun::run(const std::string& workingNote) {
    const HostConfig& config = config_;
    zko::Registry* registry = zko::Registry::instance(true);
    registry->rootDirectory = config.root;
    registry->alternateRootDirectory = config.alternateRoot;

    // One run at a time per installation: the lock is held until zkhost ends.
    zkplatform::RunLock runLock;
    const std::string lockFile = zko::composeFullFileName(config.working, zkplatform::kRunLockName);
    if (options_.command != "status" &&
        runLock.tryAcquire(lockFile) == zkplatform::RunLock::kBusy) {
        std::fprintf(stderr,
                     "zkhost: another run is under way on this installation: process %ld holds "
                     "%s\n",
                     runLock.holder(), lockFile.c_str());
        if (options_.json)
            std::printf("null\n");  // no run, no report
        return kExitBusy;
    }

    logBook_ = std::make_unique<LogBook>(config.logFile, config.logLevel);
    LogBook& logBook = *logBook_;
    if (!config.logFile.empty() && !logBook.fileOk())
        std::fprintf(stderr, "zkhost: cannot open the log file %s; logging to standard error\n",
                     config.logFile.c_str());
    // The check and the update are watched for progress by the lines the service logs as well
    // (run_activity.h): their detail lines are made, whatever the log keeps (the configured level).
    zko::g_level = options_.command == "update"  ? std::max(config.logLevel, 7)
                   : options_.command == "check" ? std::max(config.logLevel, 5)
                                                 : config.logLevel;
    // What the run does and why it failed come from its report.
    follower_ = std::make_unique<RunFollower>(config.working);
    loop_.setWatch([this] { follow(); });
    activity_ = std::make_unique<RunActivity>(config.working);
    loop_.setActivity(activity_.get());
    zko::setLogSink([&logBook, activity = activity_.get()](int level, const std::string& line) {
        activity->logged();
        logBook.write(level, line);
    });
    if (!workingNote.empty())
        zko::logLine(5, workingNote);
    // On a terminal, the update shows what it fetches as it goes.
    if (options_.command == "update") {
        progress_ = std::make_unique<FetchProgress>(stdout, config.working);
        if (progress_->enabled())
            loop_.setProgress(progress_.get());
    }
    // The toolkit deletes its log target when it is cleaned up.
    delete wxLog::SetActiveTarget(new ToolkitLog);

    // What plug-ins rely on: sockets initialised on the main thread; with the window, the XRC
    // store with every standard handler and the image handlers.
    wxSocketBase::Initialize();
    if (loop_.gui())
        loop_.gui()->initHandlers();

    int result = kExitOk;
    {
        hostimpl::HostEnvironment env;
        configureEnvironment(env);
        std::vector<std::string> rejected;
        // status needs only "utility" of them (status.cpp).
        if (options_.command != "status")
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
        // What the service refuses of its "network.ini" (it reads the file only when it downloads
        // and only tells its log): the user of every command sees it, before the run.
        for (const std::string& problem : networkSettings(env).problems)
            std::fprintf(stderr, "zkhost: warning: %s\n", printable(problem).c_str());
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
        } else {
            result = runCommand(service, env);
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
    loop_.setActivity(nullptr);
    loop_.setWatch({});
    follower_.reset();
    loop_.setProgress(nullptr);
    progress_.reset();
    activity_.reset();
    logBook_.reset();
    wxSocketBase::Shutdown();
    return result;
}

}  // namespace zkhost
