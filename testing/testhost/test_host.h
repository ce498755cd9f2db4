#pragma once
// The recording host of the test suite. Each test makes one TestHost: it becomes the host that
// invoke() answers from, gets a fresh temporary installation tree, and records every log line.
// Tests configure it through the public fields of HostEnvironment and read back what the code
// under test did (posted events, log lines, message boxes, web pages, enter/leave calls).

#include <mutex>
#include <string>
#include <vector>

#include "hostimpl/host_environment.h"

namespace testhost {

class TestHost : public hostimpl::HostEnvironment {
public:
    // logLevel becomes zko::g_level for the test's duration.
    explicit TestHost(int logLevel = 9);
    ~TestHost();

    // Root of the temporary installation: base directory and Registry rootDirectory. It holds
    // "work" (working directory), "registry" (component registry), "components" (store),
    // "alternate" (alternate root) and "alternate/components" (alternate store).
    std::string root;

    // Log lines as written, and their message parts (what follows the statement prefix).
    std::vector<std::string> logLines() const;
    std::vector<std::string> logMessages() const;
    // Message parts of the lines written at exactly this level.
    std::vector<std::string> logMessagesAt(int level) const;
    bool logged(const std::string& message) const;
    void clearLog();

    // Installs a component with the given id and version (and optionally artifacts given as
    // location -> file content, written into root/components/<dir>).
    zko::Component* installComponent(const std::string& id, const zko::Version& version,
                                     int type = zko::kTypeData);
    // Installs the "utility" component whose "unrar" artifact is the given executable file (its
    // path is resolved through the artifact's directory and location); an empty path installs it
    // without the tool file.
    zko::Component* installUtility(const std::string& unrarExecutable);

    // Events posted so far, and a description of each ("notify category=4 code=5", "component
    // code=3") in order.
    std::vector<std::string> eventSummary() const;

private:
    struct Line {
        int level;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    int savedLevel_;
};

// Splits a log line into its message part; empty when the line is not of the statement form.
bool parseLogLine(const std::string& line, int* level, std::string* message);

// Temporary directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;
    // Writes `content` to `name` (creating parent directories) and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;
    // Names of the entries directly in the directory, sorted.
    std::vector<std::string> list() const;

private:
    std::string path_;
};

bool writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
void removeTree(const std::string& path);
// True when no process has the id `pid` (a zombie still has it).
bool processGone(long pid);

}  // namespace testhost
