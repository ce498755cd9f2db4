/*
 * Gives each test a throwaway directory under /tmp and points the file service, registry and log
 * at it, so that nothing outlives the test. The host's constructor installs a log sink that stores
 * raw lines under a mutex; the query methods copy those lines and parse them afterwards. Its
 * destructor undoes the global changes before deleting the directory. The free file helpers serve
 * both the host and the standalone temporary directory, which share the same tree removal.
 */
#include "testing/testhost/test_host.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"
#include "zko/strings.h"

namespace testhost {

// Matches the whole line, including exactly one closing newline, which is left out of the message.
// For example, "2 17-2024-01-02 03:04:05.678- hello\n" gives level 2 and message "hello". Either
// output pointer may be null, and both outputs stay untouched when the line does not match.
bool parseLogLine(const std::string& line, int* level, std::string* message) {
    static const std::regex form(
        R"(^(-?[0-9]+) ([0-9]+)-([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})- ([^\n]*)\n$)");
    std::smatch m;
    if (!std::regex_match(line, m, form))
        return false;
    if (level)
        *level = std::stoi(m[1].str());
    if (message)
        *message = m[4].str();
    return true;
}

TestHost::TestHost(int logLevel) : savedLevel_(zko::g_level) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/zktest-XXXXXX";
    if (!mkdtemp(templ))
        std::abort();
    root = templ;
    fileService->base = root;
    fileService->working = zko::composeFullFileName(root, "work");
    fileService->componentRegistry = zko::composeFullFileName(root, "registry");
    fileService->store = zko::composeFullFileName(root, "components");
    fileService->alternateStore =
        zko::composeFullFileName(zko::composeFullFileName(root, "alternate"), "components");
    for (const auto* dir : {&fileService->working, &fileService->componentRegistry,
                            &fileService->store, &fileService->alternateStore})
        zko::makeDirectory(*dir);

    zko::Registry* reg = zko::Registry::instance(true);
    reg->rootDirectory = root;
    reg->alternateRootDirectory = zko::composeFullFileName(root, "alternate");

    zko::g_level = logLevel;
    // The sink captures this, so it must be removed before the host's members are destroyed. The
    // lock lets worker threads log while a test reads the lines.
    zko::setLogSink([this](int level, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, line});
    });
    setCurrent(this);
}

TestHost::~TestHost() {
    eventBus.events.clear();
    setCurrent(nullptr);
    // Unhooks the sink while mutex_ and lines_ still exist; the tree goes last, once the globals
    // no longer refer to this host.
    zko::setLogSink(nullptr);
    zko::g_level = savedLevel_;
    zko::Registry::instance(true);
    removeTree(root);
}

std::vector<std::string> TestHost::logLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        out.push_back(l.text);
    return out;
}

// Takes no lock itself because logLines does, and std::mutex cannot be locked twice by one thread.
// Malformed lines are kept with a prefix so a test comparing the list notices them; logMessagesAt
// drops them instead.
std::vector<std::string> TestHost::logMessages() const {
    std::vector<std::string> out;
    for (const auto& line : logLines()) {
        std::string msg;
        out.push_back(parseLogLine(line, nullptr, &msg) ? msg : "<malformed> " + line);
    }
    return out;
}

std::vector<std::string> TestHost::logMessagesAt(int level) const {
    std::vector<std::string> out;
    for (const auto& line : logLines()) {
        int lv = 0;
        std::string msg;
        if (parseLogLine(line, &lv, &msg) && lv == level)
            out.push_back(msg);
    }
    return out;
}

// Compares the whole message, not a substring.
bool TestHost::logged(const std::string& message) const {
    for (const auto& m : logMessages())
        if (m == message)
            return true;
    return false;
}

void TestHost::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

zko::Component* TestHost::installComponent(const std::string& id, const zko::Version& version,
                                           int type) {
    zko::ref_ptr<zko::Component> c(new zko::Component);
    c->id = id;
    c->version = version;
    c->type = type;
    c->name = zko::toUnicode(id);
    componentRegistry.add(c.get());
    // The local reference ends here, so the caller gets a plain pointer and must not release it.
    return c.get();
}

// The artifact is registered even when the path is empty; only the link at tools/unrar under root
// is then left out. A failed link is printed and the component is still returned.
zko::Component* TestHost::installUtility(const std::string& unrarExecutable) {
    zko::Component* utility = installComponent("utility", zko::Version(1, 0, 0, 0));
    zko::ref_ptr<zko::Artifact> tool(new zko::Artifact);
    tool->location = "unrar";
    tool->directory = "tools";
    tool->revision = 1;
    utility->artifacts.push_back(tool);
    if (!unrarExecutable.empty()) {
        std::string dir = zko::composeFullFileName(root, "tools");
        zko::makeDirectory(dir);
        std::string target = zko::composeFullFileName(dir, "unrar");
        if (symlink(unrarExecutable.c_str(), target.c_str()) != 0)
            std::perror("symlink");
    }
    return utility;
}

std::vector<std::string> TestHost::eventSummary() const {
    std::vector<std::string> out;
    for (const auto& e : eventBus.events) {
        // Tries the specific event types first and falls back to the bare type number, giving
        // texts such as "notify category=1 code=2".
        if (auto* n = dynamic_cast<const zko::NotifyEvent*>(e.get())) {
            out.push_back("notify category=" + std::to_string(n->category) +
                          " code=" + std::to_string(n->code));
        } else if (auto* c = dynamic_cast<const zko::ComponentEvent*>(e.get())) {
            out.push_back("component code=" + std::to_string(c->code));
        } else {
            out.push_back("event type=" + std::to_string(e->type));
        }
    }
    return out;
}

// ---- files ----

TempDir::TempDir() {
    char templ[] = "/tmp/zktest-XXXXXX";
    path_ = mkdtemp(templ) ? templ : "";
}

TempDir::~TempDir() {
    if (!path_.empty())
        removeTree(path_);
}

std::string TempDir::file(const std::string& name) const {
    return zko::composeFullFileName(path_, name);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string path = file(name);
    writeFile(path, content);
    return path;
}

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting keeps comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
}

bool writeFile(const std::string& path, const std::string& content) {
    zko::makeDirectory(zko::getFilePath(path));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing first brings buffered write errors into the stream state that is returned.
    return static_cast<bool>(out.flush());
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Signal 0 only probes. A failure other than ESRCH, such as EPERM, means the process exists, and
// an ended child counts as present until it is reaped.
bool processGone(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void removeTree(const std::string& path) {
    if (path.empty() || path == "/")
        return;
    // FTW_DEPTH visits contents before their directory, which remove needs to find empty. FTW_PHYS
    // keeps links from being followed, so the unrar link goes but its target stays. A failed
    // remove returns nonzero and stops the walk.
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

}  // namespace testhost
