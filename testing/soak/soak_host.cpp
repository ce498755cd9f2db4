// zksoak: a long-running host. One process provides the host contract over a copy of the example
// installation (the reference host's library, hostimpl) and runs many check-and-update cycles
// against the published example center, with faults drawn at random: a first update center that
// misbehaves (refused connections, 404, 500, cut bodies, resets, stalls) before nginx, artifacts
// that fail at first or for good, and `zkhost update` processes killed with SIGKILL in the middle
// of a run, whose installation the next cycle repairs. Between cycles it samples its own open
// descriptors, threads, live child processes and resident memory, and after the warm-up it
// requires that none of them grows. docs/internals/testing.md describes it.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/socket.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/update_service_api.h"
#include "hostimpl/host_environment.h"
#include "hostimpl/plugin_loader.h"
#include "platform/run_lock.h"
#include "testing/http/misbehaving_server.h"
#include "testing/http/nginx_server.h"
#include "testing/zkhost/run_command.h"
#include "tool_test_support.h"
#include "zko/component.h"
#include "zko/event.h"
#include "zko/log.h"
#include "zko/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using httptest::Behaviour;
using httptest::Reply;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kPlugin = std::string(ZK_BINARY_DIR) + "/plugins/libupdateservice.so";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenter = std::string(ZK_SOURCE_DIR) + "/examples/center/v2";
const std::string kKey = std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key";

// ---- What the process holds ----

struct Sample {
    long fds = 0;
    long threads = 0;
    long children = 0;  // live or unreaped, but for nginx
    long rssKiB = 0;
    long heapKiB = 0;  // the allocator's bytes in use (mallinfo2)
};

long countEntries(const char* directory) {
    long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// Processes whose parent is this one, but for `except`.
std::vector<pid_t> children(pid_t except) {
    std::vector<pid_t> result;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Read with the system's calls: a process that ends meanwhile fails the read.
        const int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        const std::string stat(buffer, static_cast<size_t>(n));
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        // ") S PPID ..."
        const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (ppid == self && pid != except)
            result.push_back(pid);
    }
    return result;
}

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

Sample sample(pid_t nginx) {
    Sample s;
    s.fds = countEntries("/proc/self/fd") - 1;  // the directory's own descriptor
    s.threads = countEntries("/proc/self/task");
    s.children = static_cast<long>(children(nginx).size());
    s.rssKiB = statusKiB("VmRSS:");
    s.heapKiB = static_cast<long>(mallinfo2().uordblks / 1024);
    return s;
}

// The host's one event loop, for the whole soak: download threads wake the active loop, and a
// loop made and destroyed for each wait could be woken while it goes (ThreadSanitizer shows it).
wxEventLoopBase* g_loop = nullptr;

// Runs the loop as a host does (idle time included: the toolkit deletes objects scheduled for
// destruction there) until `done` returns true or the time is up.
bool runLoopUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool result = false;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        result = done();
        if (result || std::chrono::steady_clock::now() > deadline)
            g_loop->Exit();
    });
    poll.Start(5);
    g_loop->Run();
    poll.Stop();
    return result;
}

// ---- The host ----

// What the service tells the host on the bus: its notifications and component events.
struct Observed {
    int notifyCode = 0;      // 4 finished, 5 failed
    int componentCode = -1;  // the run's outcome
};

// The host's log: every line into a file, and the ids of the components the registry load kept
// (its "Found Remote component" lines), which the host asks to update, as zkhost does.
class LogFile {
public:
    explicit LogFile(const std::string& path) : out_(path, std::ios::app) {}
    void write(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_ << line;
        out_.flush();
        static const std::string kFound = "Found Remote component Type = ";
        const size_t at = line.find(kFound);
        if (at != std::string::npos) {
            const size_t id = line.find(", ComID = ", at);
            const size_t version = line.find(", Version = ", id);
            if (id != std::string::npos && version != std::string::npos)
                found_.insert(line.substr(id + 10, version - id - 10));
        }
    }
    std::set<std::string> takeFound() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::set<std::string> result;
        result.swap(found_);
        return result;
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
    std::set<std::string> found_;
};

// The installed versions as the next start of a host sees them.
std::map<std::string, std::string> installedVersions(const std::string& registry) {
    hostimpl::ComponentRegistryImpl components;
    components.loadDirectory(registry, nullptr);
    std::map<std::string, std::string> versions;
    for (const auto& component : components.components()) {
        std::string& v = versions[component->id];
        const std::string now = component->version.toString();
        if (v.empty() || v < now)  // several files of one id: the highest counts (same widths here)
            v = now;
    }
    return versions;
}

std::string describe(const std::map<std::string, std::string>& versions) {
    std::string out;
    for (const auto& [id, version] : versions)
        out += (out.empty() ? "" : ", ") + id + " " + version;
    return out;
}

class Soak {
public:
    Soak(unsigned seed, const std::string& root)
        : rng_(seed), root_(root), log_(root + "/soak.log") {}

    bool setUp(std::string* error);
    // One cycle; false with `why` when the installation did not end up updated.
    bool cycle(int number, std::string* kind, std::string* why);
    pid_t nginxPid() const { return nginx_ ? nginx_->pid() : 0; }
    int unexpected() const { return unexpected_; }
    int zkhostKills() const { return kills_; }
    void tearDown();

private:
    enum class Expect { Complete, Fail };
    zko::UpdateCenterEntry nginxCenter() const {
        return {wxString::FromUTF8(nginx_->url("/center/simpleversion.rar")),
                wxString::FromUTF8(nginx_->url("/center/registry.rar"))};
    }
    static zko::UpdateCenterEntry centerOf(const httptest::MisbehavingServer& server) {
        return {wxString::FromUTF8(server.url("/center/simpleversion.rar")),
                wxString::FromUTF8(server.url("/center/registry.rar"))};
    }
    std::unique_ptr<httptest::MisbehavingServer> faultyCenter();
    void restore();
    // One run of this host: the plug-in loaded, a check, the update of what it found, the plug-in
    // unloaded. `retryCenters`: when the check fails, the host checks again with these centers
    // in the same load. Returns the run's component outcome (0 installed, 4 failed, ...), 100 when
    // nothing was to update, -5 a failed check, -1 no outcome in time.
    int hostRun(const std::vector<zko::UpdateCenterEntry>& centers,
                const std::vector<zko::UpdateCenterEntry>& retryCenters);
    int check(zko::UpdateServiceApi* service);
    // `zkhost update` on the installation, killed with SIGKILL after `delayMs`; true when killed.
    bool killedZkhost(int delayMs);
    bool verify(std::string* why);

    std::mt19937 rng_;
    std::string root_;
    LogFile log_;
    std::string www_, pristine_, install_;
    std::map<std::string, std::string> published_;  // center file -> content
    std::vector<std::string> artifacts_;            // the artifacts' archives
    std::unique_ptr<httptest::NginxServer> nginx_;
    std::unique_ptr<hostimpl::HostEnvironment> env_;
    Observed observed_;
    std::map<std::string, std::string> updated_;  // the versions after a clean run
    int zkhostRunMs_ = 0;
    int unexpected_ = 0;
    int kills_ = 0;
};

bool Soak::setUp(std::string* error) {
    www_ = root_ + "/www";
    pristine_ = root_ + "/pristine";
    install_ = root_ + "/install";
    zktest::ProcessResult r =
        zktest::runProcess({kBin + "/zkpublish", "--file", "unrar=" + kBin + "/unrar", "--sign",
                            kKey, kCenter, www_ + "/center"});
    if (r.exitCode != 0) {
        *error = "zkpublish: " + r.out + r.err;
        return false;
    }
    for (const auto& [path, node] : zktest::readTree(www_ + "/center")) {
        if (node.type != 'f')
            continue;
        published_[path] = node.content;
        // The artifacts' archives: every ".rar" but the version list and the registry.
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".rar") == 0 &&
            path != "simpleversion.rar" && path != "registry.rar")
            artifacts_.push_back(path);
    }
    if (artifacts_.empty()) {
        *error = "the published center has no artifacts";
        return false;
    }
    nginx_ = std::make_unique<httptest::NginxServer>(www_);
    if (!nginx_->started()) {
        *error = "nginx: " + nginx_->error();
        return false;
    }
    fs::copy(kInstall, pristine_, fs::copy_options::recursive);
    // Stalls cost a second, not the default 30.
    zktest::writeFile(pristine_ + "/resources/updateservice/network.ini", "DownloadTimeout=1\n");
    // The configuration of the zkhost runs that are killed: the installation's own, with this
    // build's plug-in, nginx as the center and no window.
    std::string ini =
        zkhosttest::withCenter(zktest::readFile(kInstall + "/zkhost.ini"), nginx_->url("/center"),
                               std::string(ZK_BINARY_DIR) + "/plugins");
    if (ini.empty() || !zkhosttest::setIniKey(ini, "Level", "5")) {
        *error = kInstall + "/zkhost.ini lacks a key the soak sets";
        return false;
    }
    zktest::writeFile(pristine_ + "/soak.ini", ini);
    fs::copy(pristine_, install_, fs::copy_options::recursive);
    fs::create_directories(install_ + "/work");

    zko::Registry* registry = zko::Registry::instance(true);
    registry->rootDirectory = install_;
    registry->alternateRootDirectory = install_ + "/alternate";

    env_ = std::make_unique<hostimpl::HostEnvironment>();
    hostimpl::HostEnvironment& env = *env_;
    env.fileService->base = install_;
    env.fileService->working = install_ + "/work";
    env.fileService->componentRegistry = install_ + "/registry";
    env.fileService->store = install_ + "/components";
    env.fileService->alternateStore = install_ + "/alternate/components";
    env.resourceRegistry.resourcesOf("updateservice").directory =
        install_ + "/resources/updateservice";
    env.globalUI->onMessageBox = [](const hostimpl::GlobalUIImpl::MessageBoxCall& call) {
        zko::logLine(5, "Host message: ", call.caption, ": ", call.text);
        return 0;
    };
    // A long-running host keeps no events: it reacts to each as it comes.
    env.eventBus.keepEvents = false;
    env.eventBus.addListener([this](zko::Event* event) {
        if (auto* notify = dynamic_cast<zko::NotifyEvent*>(event)) {
            if (notify->serviceName == "UpdateService" && observed_.notifyCode == 0)
                observed_.notifyCode = notify->code;
        } else if (auto* component = dynamic_cast<zko::ComponentEvent*>(event)) {
            if (observed_.componentCode < 0)
                observed_.componentCode = component->code;
        }
    });
    hostimpl::HostEnvironment::setCurrent(&env);
    zko::g_level = 5;
    zko::setLogSink([this](int, const std::string& line) { log_.write(line); });

    // A clean run of zkhost: how long a run takes (the kills fall within it), and that the
    // reference host updates this installation.
    const auto start = std::chrono::steady_clock::now();
    r = zktest::runProcess({kBin + "/zkhost", "--config", install_ + "/soak.ini", "update"}, "",
                           {"DISPLAY=", "WAYLAND_DISPLAY="});
    zkhostRunMs_ = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    if (r.exitCode != 0) {
        *error = "a clean zkhost update failed: " + r.out + r.err;
        return false;
    }
    updated_ = installedVersions(install_ + "/registry");
    if (updated_ == installedVersions(pristine_ + "/registry")) {
        *error = "a clean zkhost update changed no version: " + describe(updated_);
        return false;
    }
    restore();
    return true;
}

void Soak::tearDown() {
    zko::setLogSink(nullptr);
    hostimpl::HostEnvironment::setCurrent(nullptr);
    env_.reset();
    nginx_.reset();
}

// The installation back as it was before its first update; the working directory stays, as a
// host's does.
void Soak::restore() {
    for (const auto& entry : fs::directory_iterator(install_)) {
        if (entry.path().filename() != "work")
            fs::remove_all(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(pristine_)) {
        if (entry.path().filename() != "work")
            fs::copy(entry.path(), install_ / entry.path().filename(), fs::copy_options::recursive);
    }
}

std::unique_ptr<httptest::MisbehavingServer> Soak::faultyCenter() {
    auto server = std::make_unique<httptest::MisbehavingServer>();
    for (const auto& [path, content] : published_) {
        Reply reply;
        reply.body = content;
        reply.ranges = true;
        reply.etag = "\"" + std::to_string(content.size()) + "\"";
        server->setReply("/center/" + path, reply);
    }
    return server;
}

int Soak::check(zko::UpdateServiceApi* service) {
    observed_.notifyCode = 0;
    if (service->checkForUpdates())
        return 4;
    runLoopUntil([this] { return observed_.notifyCode != 0; }, 30000);
    return observed_.notifyCode;
}

int Soak::hostRun(const std::vector<zko::UpdateCenterEntry>& centers,
                  const std::vector<zko::UpdateCenterEntry>& retryCenters) {
    hostimpl::HostEnvironment& env = *env_;
    // One run at a time on the installation, as zkhost holds it.
    zkplatform::RunLock lock;
    // A killed run's children that had not yet started their program hold a copy of its
    // descriptor until they are gone: the lock is free a moment after the kill.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lock.tryAcquire(install_ + "/work/" + zkplatform::kRunLockName) !=
           zkplatform::RunLock::kTaken) {
        if (std::chrono::steady_clock::now() > until)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    env.componentRegistry.loadDirectory(install_ + "/registry", nullptr);
    env.netInfo->centers = centers;
    // The environment's records of calls are for tests; a long-running host keeps none.
    env.serviceRegistry.calls.clear();
    env.eventBus.calls.clear();
    log_.takeFound();

    int result = -1;
    hostimpl::PluginLoader loader;
    auto* service = loader.load(kPlugin) ? dynamic_cast<zko::UpdateServiceApi*>(
                                               env.serviceRegistry.findService("updateservice", 1))
                                         : nullptr;
    if (service) {
        int code = check(service);
        if (code == 5 && !retryCenters.empty()) {
            // A failed check may be started again in the same load.
            env.netInfo->centers = retryCenters;
            log_.takeFound();
            code = check(service);
        }
        if (code == 5) {
            result = -5;
        } else if (code == 4) {
            const std::set<std::string> found = log_.takeFound();
            observed_.componentCode = -1;
            const std::vector<std::string> selected =
                service->updateComponents({found.begin(), found.end()});
            if (selected.empty() && observed_.componentCode < 0) {
                result = 100;
            } else {
                runLoopUntil([this] { return observed_.componentCode >= 0; }, 60000);
                result = observed_.componentCode;
            }
        }
    }
    service = nullptr;
    loader.unloadAll();
    env.netInfo->centers.clear();
    return result;
}

bool Soak::killedZkhost(int delayMs) {
    std::vector<std::string> args = {kBin + "/zkhost", "--config", install_ + "/soak.ini",
                                     "update"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without a display: a console host, as from a timer.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (failed)
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // Its process group: an extraction tool of the run dies with it.
    const bool killed = ::kill(-pid, SIGKILL) == 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return killed && WIFSIGNALED(status);
}

bool Soak::verify(std::string* why) {
    const auto versions = installedVersions(install_ + "/registry");
    if (versions == updated_)
        return true;
    *why = "installed " + describe(versions) + ", expected " + describe(updated_);
    return false;
}

bool Soak::cycle(int number, std::string* kind, std::string* why) {
    restore();
    const std::vector<zko::UpdateCenterEntry> clean = {nginxCenter()};
    // The first cycle is clean; later ones draw their fault.
    const int draw = number == 0 ? 0 : std::uniform_int_distribution<int>(0, 99)(rng_);
    Expect expect = Expect::Complete;
    int first = 0;
    if (draw < 35) {
        *kind = "clean";
        first = hostRun(clean, {});
    } else if (draw < 55) {
        // The first center misbehaves on one file of the check; the check goes on with nginx.
        auto server = faultyCenter();
        static const char* const kFiles[] = {"simpleversion.rar", "simpleversion.rar.minisig",
                                             "registry.rar"};
        const std::string file = kFiles[std::uniform_int_distribution<int>(0, 2)(rng_)];
        static const Behaviour kFaults[] = {Behaviour::NotFound, Behaviour::ServerError,
                                            Behaviour::CutShort, Behaviour::Reset,
                                            Behaviour::Stall,    Behaviour::StallBeforeHeaders};
        const int which = std::uniform_int_distribution<int>(0, 6)(rng_);
        if (which == 6) {
            server->refuseConnections(true);
            *kind = "center refuses connections";
        } else {
            Reply reply;
            reply.behaviour = kFaults[which];
            reply.body = published_[file];
            reply.cutAfter = reply.body.size() / 2;
            server->setReply("/center/" + file, reply);
            static const char* const kNames[] = {"404",   "500",   "cut",
                                                 "reset", "stall", "stall before headers"};
            *kind = std::string("center ") + kNames[which] + " for " + file;
        }
        first = hostRun({centerOf(*server), nginxCenter()}, {});
    } else if (draw < 60) {
        // Every center refuses: the check fails; the host checks again once nginx is listed.
        auto server = faultyCenter();
        server->refuseConnections(true);
        *kind = "check failed, checked again";
        first = hostRun({centerOf(*server)}, clean);
    } else if (draw < 75) {
        // An artifact fails at first: the download's restarts get it.
        auto server = faultyCenter();
        const std::string file =
            artifacts_[std::uniform_int_distribution<size_t>(0, artifacts_.size() - 1)(rng_)];
        Reply reply;
        reply.body = published_[file];
        reply.ranges = true;
        reply.etag = "\"" + std::to_string(reply.body.size()) + "\"";
        const int which = std::uniform_int_distribution<int>(0, 2)(rng_);
        if (which == 0) {
            reply.failFirst = std::uniform_int_distribution<size_t>(1, 3)(rng_);
            server->setReply("/center/" + file, reply);
            *kind = "artifact " + file + " fails " + std::to_string(reply.failFirst) + "x";
        } else {
            // Cut or reset once, then served whole with ranges: the restart continues.
            reply.behaviour = which == 1 ? Behaviour::CutShort : Behaviour::Reset;
            reply.cutAfter = reply.body.size() / 3;
            reply.misbehaveFirst = 1;
            server->setReply("/center/" + file, reply);
            *kind = std::string("artifact ") + file + (which == 1 ? " cut once" : " reset once");
        }
        first = hostRun({centerOf(*server)}, {});
    } else if (draw < 85) {
        // An artifact fails for good: the run fails; the next run (nginx) repairs.
        expect = Expect::Fail;
        auto server = faultyCenter();
        const std::string file =
            artifacts_[std::uniform_int_distribution<size_t>(0, artifacts_.size() - 1)(rng_)];
        Reply reply;
        const int which = std::uniform_int_distribution<int>(0, 2)(rng_);
        if (which == 0) {
            reply.behaviour = Behaviour::NotFound;
            *kind = "artifact " + file + " 404";
        } else if (which == 1) {
            reply.behaviour = Behaviour::ServerError;
            *kind = "artifact " + file + " 500";
        } else {
            // The announced size, other bytes: the digest refuses it.
            reply.body = published_[file];
            for (char& c : reply.body)
                c = static_cast<char>(c ^ 0x5a);
            *kind = "artifact " + file + " corrupt";
        }
        server->setReply("/center/" + file, reply);
        first = hostRun({centerOf(*server)}, {});
    } else {
        // zkhost killed in the middle of its run; this host's next run repairs.
        expect = Expect::Fail;
        const int delay = std::uniform_int_distribution<int>(0, zkhostRunMs_ * 11 / 10)(rng_);
        const bool killed = killedZkhost(delay);
        kills_ += killed;
        *kind =
            "zkhost killed after " + std::to_string(delay) + " ms" + (killed ? "" : " (had ended)");
    }
    if (expect == Expect::Complete) {
        if (first != 0 && first != 100) {
            ++unexpected_;
            std::fprintf(stderr, "zksoak: cycle %d (%s): the run ended with %d\n", number,
                         kind->c_str(), first);
        }
        if (first == 0 || first == 100)
            return verify(why);
    } else if (first != 0 && first != 4 && first != 100) {
        ++unexpected_;
        std::fprintf(stderr, "zksoak: cycle %d (%s): the run ended with %d\n", number,
                     kind->c_str(), first);
    }
    // The repair: the next run against nginx completes.
    const int repair = hostRun(clean, {});
    if (repair != 0 && repair != 100) {
        *why = "the repair run ended with " + std::to_string(repair);
        return false;
    }
    return verify(why);
}

// Under a sanitizer the allocator is the sanitizer's: it holds freed memory in quarantine (resident
// memory grows until the quarantine is full) and the C library's figures count none of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif
#else
constexpr bool kJudgeMemory = true;
#endif

// ---- The soak ----

int usage() {
    std::fprintf(stderr,
                 "Usage: zksoak [--cycles N] [--seed S] [--warmup W] [--keep DIR]\n"
                 "Runs N check-and-update cycles (default 300) in one host process and fails when\n"
                 "its descriptors, threads, child processes or resident memory grow after the\n"
                 "first W cycles (default N/10, at least 5).\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 300;
    unsigned seed = 1;
    int warmup = -1;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (arg == "--cycles")
            cycles = std::atoi(argv[++i]);
        else if (arg == "--seed")
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--warmup")
            warmup = std::atoi(argv[++i]);
        else if (arg == "--keep")
            keep = argv[++i];
        else
            return usage();
    }
    if (cycles < 1)
        return usage();
    if (warmup < 0)
        warmup = std::max(5, cycles / 10);
    warmup = std::min(warmup, cycles - 1);

    // The toolkit as the reference host starts it without a display (docs/zkhost.md), with
    // what plug-ins rely on: sockets initialised on the main thread, the XRC store with every
    // standard handler, the image handlers.
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    wxApp::SetInstance(new wxAppConsole);
    if (!wxEntryStart(wxArgc, wxArgv) || !wxAppConsole::GetInstance()->CallOnInit() ||
        !wxSocketBase::Initialize()) {
        std::fprintf(stderr, "zksoak: cannot initialise the toolkit\n");
        return 70;
    }
    wxXmlResource::Get()->InitAllHandlers();
    wxInitAllImageHandlers();
    g_loop = wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop();
    // A server that goes away mid-answer must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    int exitCode = 0;
    {
        zktest::TempDir temp;
        const std::string root = keep.empty() ? temp.path() : keep;
        fs::create_directories(root);
        // The extraction tool's lines ("Extracting ...") go to a log, as zkhost has it; the
        // figures to the original standard output, on a copy of its descriptor. Standard error
        // stays: a sanitizer's report must be seen.
        std::fflush(stdout);
        const int outFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        const int toolLog =
            ::open((root + "/tools.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        FILE* out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
        if (!out || toolLog < 0) {
            std::fprintf(stderr, "zksoak: cannot open %s/tools.log\n", root.c_str());
            return 1;
        }
        ::dup2(toolLog, 1);
        ::close(toolLog);
        stdout = out;  // glibc's standard streams can be replaced
        Soak soak(seed, root);
        std::string error;
        if (!soak.setUp(&error)) {
            std::fprintf(stderr, "zksoak: %s\n", error.c_str());
            soak.tearDown();
            return 1;
        }
        const pid_t nginx = soak.nginxPid();
        std::vector<Sample> samples;
        const auto start = std::chrono::steady_clock::now();
        int failedCycles = 0;
        for (int c = 0; c < cycles; ++c) {
            std::string kind, why;
            const bool ok = soak.cycle(c, &kind, &why);
            failedCycles += !ok;
            // Children the toolkit reaps (an orphaned extraction tool) end within the loop.
            runLoopUntil([nginx] { return children(nginx).empty(); }, 3000);
            const Sample s = sample(nginx);
            samples.push_back(s);
            std::printf(
                "cycle %3d  fds %ld  threads %ld  children %ld  rss %ld KiB  heap %ld KiB  "
                "%s%s%s\n",
                c, s.fds, s.threads, s.children, s.rssKiB, s.heapKiB, kind.c_str(),
                ok ? "" : "  FAILED: ", why.c_str());
            std::fflush(stdout);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Sample& base = samples[static_cast<size_t>(warmup)];
        const Sample& last = samples.back();
        Sample peak = base;
        for (size_t i = static_cast<size_t>(warmup); i < samples.size(); ++i) {
            peak.fds = std::max(peak.fds, samples[i].fds);
            peak.threads = std::max(peak.threads, samples[i].threads);
            peak.children = std::max(peak.children, samples[i].children);
            peak.rssKiB = std::max(peak.rssKiB, samples[i].rssKiB);
            peak.heapKiB = std::max(peak.heapKiB, samples[i].heapKiB);
        }
        // Descriptors and threads: none more than after the warm-up, at any sample.
        // Memory: the allocator keeps and reuses what it freed, so the end may differ from the
        // warm-up by its noise: 256 KiB of heap in use, and 4 MiB of resident memory, which
        // the arenas of the download threads fill a page at a time over the first few hundred
        // cycles (flat with MALLOC_ARENA_MAX=1).
        const long kRssNoiseKiB = 4096, kHeapNoiseKiB = 256;
        std::vector<std::string> growth;
        if (peak.fds > base.fds)
            growth.push_back("open descriptors");
        if (peak.threads > base.threads)
            growth.push_back("threads");
        // No child is left after any cycle, warm-up or not.
        if (std::any_of(samples.begin(), samples.end(), [](const Sample& x) { return x.children; }))
            growth.push_back("child processes");
        if (kJudgeMemory && last.rssKiB > base.rssKiB + kRssNoiseKiB)
            growth.push_back("resident memory");
        if (kJudgeMemory && last.heapKiB > base.heapKiB + kHeapNoiseKiB)
            growth.push_back("heap in use");
        if (!kJudgeMemory)
            std::printf(
                "zksoak: memory is not judged under a sanitizer (its allocator keeps freed "
                "memory in quarantine)\n");
        std::printf(
            "zksoak: %d cycles (seed %u) in %.0f s, %d zkhost runs killed, %d failed "
            "cycles, %d unexpected outcomes\n",
            cycles, seed, seconds, soak.zkhostKills(), failedCycles, soak.unexpected());
        std::printf(
            "zksoak: after the warm-up (cycle %d) -> at the end (peak): fds %ld -> %ld "
            "(%ld), threads %ld -> %ld (%ld), children %ld -> %ld (%ld), rss %ld -> %ld "
            "KiB (%ld), heap %ld -> %ld KiB (%ld)\n",
            warmup, base.fds, last.fds, peak.fds, base.threads, last.threads, peak.threads,
            base.children, last.children, peak.children, base.rssKiB, last.rssKiB, peak.rssKiB,
            base.heapKiB, last.heapKiB, peak.heapKiB);
        for (const auto& g : growth)
            std::printf("zksoak: FAILED: %s grew\n", g.c_str());
        if (!growth.empty() || failedCycles > 0 || soak.unexpected() > 0)
            exitCode = 1;
        else
            std::printf("zksoak: nothing grew\n");
        soak.tearDown();
    }
    // Every thread of the plug-in has been stopped with its unload.
    delete g_loop;
    g_loop = nullptr;
    wxSocketBase::Shutdown();
    wxAppConsole::GetInstance()->OnExit();
    wxEntryCleanup();
    return exitCode;
}
