// zkhost update on one installation as a transaction: the run lock, a failed finalisation that
// names its cause and is repaired by the next run, and runs killed at any moment.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/update_service_api.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/zkhost/run_command.h"
#include "testing/zkhost/run_report_check.h"
#include "zko/component.h"

namespace {

namespace fs = std::filesystem;
using zkhosttest::Outcome;
using zkhosttest::runCommand;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenters = std::string(ZK_SOURCE_DIR) + "/examples/center";

// A registry file with the directory of each artifact replaced by the content of the file it
// names. Two components of one run that share an installed artifact record the directory of
// whichever installation copied it last, which depends on the order the downloads end in (see
// docs/internals/update-run.md); the files they name are the same.
std::string withArtifactContents(const std::string& root, const std::string& text) {
    static const std::regex kArtifact("<Artifact [^>]*>");
    static const std::regex kDirectory("Directory=\"([^\"]*)\"");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), kArtifact);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        std::string element = it->str();
        auto attribute = [&element](const std::string& name) {
            const size_t at = element.find(" " + name + "=\"");
            if (at == std::string::npos)
                return std::string();
            const size_t start = at + name.size() + 3;
            return element.substr(start, element.find('"', start) - start);
        };
        const std::string base = attribute("RootFlag") == "1" ? root + "/alternate" : root;
        const std::string file = base + "/" + attribute("Directory") + "/" + attribute("Location");
        element =
            std::regex_replace(element, kDirectory, "Directory=[" + testhost::readFile(file) + "]");
        out += text.substr(last, static_cast<size_t>(it->position()) - last) + element;
        last = static_cast<size_t>(it->position() + it->length());
    }
    return out + text.substr(last);
}

// Every file below `root` but the working directory, with its content.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative == "work" || relative == "update.ini") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            files[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            files[relative] = testhost::readFile(it->path().string());
        if (relative.rfind("registry/", 0) == 0)
            files[relative] = withArtifactContents(root, files[relative]);
    }
    return files;
}

std::string differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [path, content] : want) {
        auto it = got.find(path);
        if (it == got.end())
            out += "missing " + path + "\n";
        else if (it->second != content)
            out += "differs " + path + "\n";
    }
    for (const auto& [path, content] : got) {
        if (!want.count(path))
            out += "extra " + path + "\n";
    }
    return out;
}

// Starts a private Xvfb on a free display and points DISPLAY at it: the crash test starts
// and kills a few hundred clients, which it keeps off the display the other tests share. Its
// pid, or 0 (DISPLAY unchanged).
pid_t startPrivateXvfb() {
    int fds[2];
    if (::pipe(fds) != 0)
        return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 0;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("XAUTHORITY");
    return pid;
}

class ZkhostRecovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        // Signed with the example key, which the example installation trusts.
        Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar --sign " +
                               ZK_SOURCE_DIR + "/examples/keys/example-center.key " + kCenters +
                               "/v2 " + www_->path() + "/v2");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        nginx_ = new httptest::NginxServer(www_->path());
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete www_;
    }

    void SetUp() override {
        ASSERT_TRUE(nginx_->started()) << nginx_->error();
        fresh();
    }

    // A new copy of the example installation, served the v2 center.
    void fresh() {
        fs::remove_all(install_.path());
        fs::create_directories(install_.path());
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
        const std::string ini =
            zkhosttest::withCenter(testhost::readFile(install_.file("zkhost.ini")),
                                   nginx_->url("/v2"), std::string(ZK_BINARY_DIR) + "/plugins");
        EXPECT_NE(ini, "") << "zkhost.ini lacks a key of the center or the plug-ins";
        config_ = install_.file("update.ini");
        testhost::writeFile(config_, ini);
    }

    std::string command(const std::string& what) const {
        return kBin + "/zkhost --config " + config_ + " --timeout 60 " + what;
    }
    Outcome zkhost(const std::string& what) const { return runCommand(command(what)); }

    // A durability point of the crash seam's trace ("<n> <what> <path>").
    struct Point {
        std::string what;
        std::string path;
    };
    // Runs a clean update with the crash seam tracing; its points in order, and the whole trace.
    void tracedUpdate(std::vector<Point>& points, std::string& all) {
        const std::string trace = install_.file("work/crash-trace");
        Outcome r = runCommand("ZK_CRASH_TRACE=" + trace + " " + command("update"));
        ASSERT_EQ(r.exitCode, 0) << r.out;
        all = testhost::readFile(trace);
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);) {
            const size_t a = line.find(' ');
            const size_t b = line.find(' ', a + 1);
            ASSERT_NE(b, std::string::npos) << line;
            points.push_back({line.substr(a + 1, b - a - 1), line.substr(b + 1)});
        }
    }

    // The installation after a clean update of a fresh copy (made once).
    const std::map<std::string, std::string>& clean() {
        if (clean_.empty()) {
            fresh();
            Outcome r = zkhost("update");
            EXPECT_EQ(r.exitCode, 0) << r.out;
            clean_ = snapshot(install_.path());
            fresh();
        }
        return clean_;
    }

    static testhost::TempDir* www_;
    static httptest::NginxServer* nginx_;
    static std::map<std::string, std::string> clean_;
    testhost::TempDir install_;
    std::string config_;
};

testhost::TempDir* ZkhostRecovery::www_ = nullptr;
httptest::NginxServer* ZkhostRecovery::nginx_ = nullptr;
std::map<std::string, std::string> ZkhostRecovery::clean_;

// While one run holds the installation (its extraction tool hangs here), a second check or update
// is refused at once with its own exit code and the holder's process id.
TEST_F(ZkhostRecovery, ASecondRunIsRefusedAtOnceNamingTheHolder) {
    const std::string tool = install_.file("components/0/unrar");
    fs::remove(tool);
    ASSERT_TRUE(testhost::writeFile(tool, "#!/bin/sh\nexec sleep 30\n"));
    fs::permissions(tool, fs::perms::owner_all);
    const pid_t first = ::fork();
    if (first == 0) {
        ::execl("/bin/sh", "sh", "-c", (command("update") + " >/dev/null 2>&1").c_str(),
                static_cast<char*>(nullptr));
        _exit(127);
    }
    // The lock file names the holder once it has the lock.
    const std::string lock = install_.file("work/.zkupdate.lock");
    std::string holder;
    for (int i = 0; i < 500 && holder.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holder = testhost::readFile(lock);
    }
    ASSERT_FALSE(holder.empty());
    holder.pop_back();
    for (const char* what : {"update", "check"}) {
        SCOPED_TRACE(what);
        const auto start = std::chrono::steady_clock::now();
        Outcome r = zkhost(what);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(r.exitCode, 7) << r.out;
        EXPECT_NE(r.out.find("zkhost: another run is under way on this installation: process " +
                             holder + " holds " + lock + "\n"),
                  std::string::npos)
            << r.out;
    }
    // The status takes no lock, and says who holds it.
    Outcome status = zkhost("status");
    EXPECT_EQ(status.exitCode, 7) << status.out;
    EXPECT_NE(status.out.find("updating: another run is under way on this installation: process " +
                              holder + " holds " + lock + "\n"),
              std::string::npos)
        << status.out;
    ::kill(static_cast<pid_t>(std::stol(holder)), SIGKILL);
    ::waitpid(first, nullptr, 0);
}

// "main" cannot be written: the run fails naming the cause, the registry does not name the new
// version, and once the obstacle is gone the next run ends as a clean run would.
// A run killed in its commit, after the journal and the first rename: the next run's repair
// finishes it, and that run's report names what the repair put in place; nothing is newer then.
TEST_F(ZkhostRecovery, TheReportAfterAKilledRunNamesWhatTheRepairFinished) {
    std::vector<Point> points;
    std::string all;
    tracedUpdate(points, all);
    size_t at = 0;
    for (size_t i = 0; i < points.size() && !at; ++i) {
        if (points[i].what == "rename" &&
            points[i].path == install_.file("registry/docs.1.0.1.0.component"))
            at = i + 1;  // the trace counts from 1
    }
    ASSERT_GT(at, 0u) << all;
    fresh();
    Outcome killed = runCommand("ZK_CRASH_AT=" + std::to_string(at) + " " + command("update"));
    EXPECT_NE(killed.exitCode, 0) << killed.out;
    ASSERT_TRUE(fs::exists(install_.file("work/.zkupdate.journal"))) << killed.out;

    Outcome r = zkhost("update");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Up to date"), std::string::npos) << r.out;
    zkreport::RunReport report;
    ASSERT_EQ(zkhosttest::readRunReport(install_.file("work"), &report), "");
    EXPECT_EQ(report.kind, zkreport::RunKind::Update);
    EXPECT_EQ(report.code, zkreport::kNotStarted);
    EXPECT_FALSE(report.cause.failed()) << report.cause.name();
    EXPECT_TRUE(report.components.empty());
    std::map<std::string, std::string> repaired;
    for (const zkreport::RepairRecord& record : report.repaired)
        repaired[record.id] = record.version;
    EXPECT_EQ(repaired,
              (std::map<std::string, std::string>{{"docs", "1.0.1.0"}, {"zkapp", "1.1.0.0"}}));
}

TEST_F(ZkhostRecovery, AMainThatCannotBeWrittenFailsWithItsCauseAndTheNextRunRepairs) {
    const auto want = clean();
    struct Case {
        const char* name;
        std::function<Outcome()> run;  // the failing run
        std::string cause;             // what follows "Cannot write main file <main>: "
    };
    const std::string root = install_.path();
    const std::string main = root + "/main";
    const Case cases[] = {
        {"a directory where main should be",
         [&] {
             fs::create_directories(main + "/x");
             Outcome r = zkhost("update");
             fs::remove_all(main);
             return r;
         },
         "cannot replace " + main + ": it is a directory"},
        // The root is a read-only bind mount in a mount namespace of the run; the directories
        // below it that the run writes stay writable.
        {"a read-only root directory",
         [&] {
             const std::string script =
                 "v=$(mktemp -d) && mount --bind \"$1\" \"$v\" && mount --bind \"$1\" \"$1\" && "
                 "mount -o remount,bind,ro \"$1\" && for d in work registry components alternate; "
                 "do mount --bind \"$v/$d\" \"$1/$d\" || exit 77; done || exit 77; "
                 "echo == mounted; shift; exec \"$@\"";
             return runCommand("/usr/bin/env unshare --map-root-user --mount /bin/sh -c '" +
                               script + "' sh " + root + " " + command("update"));
         },
         "cannot create " + root + "/.main.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Outcome r = c.run();
        if (std::string(c.name) == "a read-only root directory" &&
            r.out.find("== mounted") == std::string::npos) {
            std::printf("skipped: cannot mount here: %s\n", r.out.c_str());
            continue;
        }
        EXPECT_EQ(r.exitCode, 4) << r.out;
        EXPECT_NE(r.out.find("The update failed:\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  zkapp: not updated, still 1.0.0.0: Cannot write main file " + main +
                             ": " + c.cause),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(root + "/registry/zkapp.release.1.1.0.0.component"));
        EXPECT_FALSE(fs::exists(root + "/registry/docs.1.0.1.0.component"));

        // Once the obstacle is gone, the next run ends as a clean run would: the store directory
        // of the failed run was removed, so the same number is taken.
        r = zkhost("update");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("  zkapp: 1.0.0.0 -> 1.1.0.0\n"), std::string::npos) << r.out;
        EXPECT_EQ(testhost::readFile(main), "components\\3\\bin\\zkapp\n16842752\n");
        EXPECT_EQ(differences(want, snapshot(root)), "");
        r = zkhost("update");
        EXPECT_NE(r.out.find("Up to date"), std::string::npos) << r.out;
    }
}

// The commit itself fails, before its renames (a directory where the journal goes) or after them
// (the sync of the registry directory returns EIO, injected with strace): the run ends with exit
// code 4 and the commit's cause on standard output, and where the renames were made it says that
// the installation is complete all the same.
TEST_F(ZkhostRecovery, AFailedCommitPrintsItsCause) {
    const auto want = clean();
    const std::string root = install_.path();
    const std::string journal = root + "/work/.zkupdate.journal";
    struct Case {
        const char* name;
        std::function<Outcome()> run;
        std::string cause;  // what follows "Cannot complete the registry update: "
        bool complete;      // the new versions are in place all the same
    };
    const Case cases[] = {
        {"a directory where the journal goes",
         [&] {
             fs::create_directories(journal + "/x");
             Outcome r = zkhost("update");
             fs::remove_all(journal);
             return r;
         },
         "cannot write the journal: cannot rename ", false},
        {"the registry directory's sync fails",
         [&] {
             if (runCommand("strace -qq -o /dev/null true").exitCode != 0)
                 return Outcome{77, "strace cannot trace here"};
             // LeakSanitizer cannot work under a tracer (sanitizer builds): it is off here.
             return runCommand(
                 "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
                 "strace -f -qq -o /dev/null -P " +
                 root + "/registry -e trace=fsync -e inject=fsync:error=EIO " + command("update"));
         },
         "cannot sync the directory " + root + "/registry: " + std::strerror(EIO), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Outcome r = c.run();
        if (r.exitCode == 77) {
            std::printf("skipped: %s\n", r.out.c_str());
            continue;
        }
        EXPECT_EQ(r.exitCode, 4) << r.out;
        EXPECT_NE(r.out.find("The update failed:\n"), std::string::npos) << r.out;
        const std::string cause = "Cannot complete the registry update: " + c.cause;
        if (c.complete) {
            EXPECT_NE(r.out.find("component zkapp: installed\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("  zkapp: 1.0.0.0 -> 1.1.0.0\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("  the run failed: " + cause), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("The installation is complete all the same"), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out.find("component zkapp: installed"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("  zkapp: not updated, still 1.0.0.0: " + cause),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("complete all the same"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Updated:"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" to " + journal + ": " + std::strerror(EISDIR)),
                      std::string::npos)
                << r.out;
            // Nothing the host reads has changed.
            EXPECT_FALSE(fs::exists(root + "/registry/zkapp.release.1.1.0.0.component"));
            EXPECT_FALSE(fs::exists(root + "/main"));
        }
        // The next run completes what is left, as a clean run would.
        r = zkhost("update");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(testhost::readFile(root + "/main"), "components\\3\\bin\\zkapp\n16842752\n");
        EXPECT_EQ(differences(want, snapshot(root)), "");
    }
}

// The files unpacked into the store are renamed there without a sync of their own; the commit
// syncs their file system once, after the last of them and before the journal that makes them
// permanent (read from the crash seam's trace of a clean run: "<n> <what> <path>").
TEST_F(ZkhostRecovery, TheUnpackedFilesAreSyncedOnceBeforeTheJournal) {
    std::vector<Point> points;
    std::string all;
    ASSERT_NO_FATAL_FAILURE(tracedUpdate(points, all));
    const std::string stores[] = {install_.file("components/"), install_.file("alternate/")};
    // A file put into a store (not a store directory, a staging directory or a marker). The
    // application's unpacked files are gone after the run (the store's clean-up removed them:
    // the run copied them into a directory of its own), so they are told by their names.
    auto inStore = [&](const std::string& path) {
        const std::string name = fs::path(path).filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos ||
            name.rfind(".zkstage-", 0) == 0 || name == ".zkupdate-incomplete")
            return false;
        for (const std::string& store : stores) {
            if (path.compare(0, store.size(), store) == 0 && !fs::is_directory(path))
                return true;
        }
        return false;
    };
    long journal = -1, lastPlaced = -1, firstSync = -1;
    std::set<std::string> placed;
    for (size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        if (p.what == "rename" && journal < 0 && inStore(p.path)) {
            lastPlaced = static_cast<long>(i);
            placed.insert(p.path);
        }
        if (p.what == "sync" && firstSync < 0 && placed.count(p.path))
            firstSync = static_cast<long>(i);
        if (p.what == "rename" && journal < 0 && fs::path(p.path).filename() == ".zkupdate.journal")
            journal = static_cast<long>(i);
    }
    ASSERT_GE(placed.size(), 2u) << all;
    ASSERT_GE(journal, 0) << all;
    EXPECT_GT(firstSync, lastPlaced) << "synced after the last file is placed\n" << all;
    EXPECT_LT(firstSync, journal) << "synced before the journal\n" << all;
    int syncs = 0;
    for (const Point& p : points)
        syncs += p.what == "sync" && placed.count(p.path);
    EXPECT_EQ(syncs, 1) << "one sync for one file system\n" << all;
}

// The order of a clean run's renames, removals and syncs after the unpacking (the crash seam's
// trace): a new store directory's rename is followed by the sync of its store; the commit's
// renames (after the journal's) by the syncs of their directories before any marker is removed;
// the markers' removals by the syncs of their directories before the journal is removed; and
// the journal's removal by the sync of the working directory.
TEST_F(ZkhostRecovery, TheRenamesAndRemovalsOfARunAreSyncedBeforeTheNextStep) {
    std::vector<Point> points;
    std::string all;
    ASSERT_NO_FATAL_FAILURE(tracedUpdate(points, all));
    auto parent = [](const std::string& path) { return fs::path(path).parent_path().string(); };
    const std::string work = install_.file("work");
    const std::string journal = work + "/.zkupdate.journal";
    const std::set<std::string> stores = {install_.file("components"),
                                          install_.file("alternate/components")};
    size_t journalAt = points.size();
    int storeDirectories = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        if (p.what == "rename" && p.path == journal) {
            journalAt = i;
            break;
        }
        const std::string name = fs::path(p.path).filename().string();
        if (p.what == "rename" && stores.count(parent(p.path)) &&
            name.find_first_not_of("0123456789") == std::string::npos) {
            ++storeDirectories;
            ASSERT_LT(i + 1, points.size()) << all;
            EXPECT_EQ(points[i + 1].what + " " + points[i + 1].path, "sync " + parent(p.path))
                << "after the rename of " << p.path << "\n"
                << all;
        }
    }
    EXPECT_GE(storeDirectories, 2) << all;
    ASSERT_LT(journalAt, points.size()) << all;

    // After the journal: renames, syncs, removals of markers, syncs, the journal's removal, a
    // sync. Each step's directories are synced before the next kind of step begins.
    std::set<std::string> renamed, removed, synced;
    std::string phase = "journal";
    for (size_t i = journalAt + 1; i < points.size(); ++i) {
        const Point& p = points[i];
        SCOPED_TRACE(p.what + " " + p.path);
        // The run report is written after the commit, as a file of its own.
        if (fs::path(p.path).filename().string().find(zko::kRunReportFileName) != std::string::npos)
            break;
        if (p.what == "rename") {
            EXPECT_TRUE(phase == "journal" || phase == "renames") << all;
            phase = "renames";
            renamed.insert(parent(p.path));
            synced.clear();
        } else if (p.what == "remove" && p.path != journal) {
            EXPECT_EQ(fs::path(p.path).filename(), ".zkupdate-incomplete");
            for (const std::string& directory : renamed)
                EXPECT_TRUE(synced.count(directory)) << directory << " not synced\n" << all;
            renamed.clear();
            if (phase != "removals")
                synced.clear();
            phase = "removals";
            removed.insert(parent(p.path));
        } else if (p.what == "remove") {
            EXPECT_EQ(phase, "removals") << all;
            for (const std::string& directory : removed)
                EXPECT_TRUE(synced.count(directory)) << directory << " not synced\n" << all;
            phase = "journal removed";
            synced.clear();
        } else if (p.what == "sync") {
            synced.insert(p.path);
            // The commit ends here; the clean-up of the store follows (store_cleanup_test.cpp).
            if (phase == "journal removed" && p.path == work)
                break;
        }
    }
    EXPECT_EQ(phase, "journal removed") << all;
    EXPECT_EQ(synced, std::set<std::string>{work}) << all;
}

// The registry directory is a small file system that fills up while the run stages the new
// registry files (no room for the first one, or room for one of the two): the run fails naming
// the full disk, what it leaves there names the old versions only and parses, "main" is not
// written, and the next run, with room again, ends as a clean run would.
TEST_F(ZkhostRecovery, AFullDiskAtTheRegistryFailsWithItsCauseAndTheNextRunRepairs) {
    const auto want = clean();
    const std::string root = install_.path();
    // Three registry files of a page each are there; the new ones take a page each.
    for (const char* size : {"12k", "16k"}) {
        SCOPED_TRACE(size);
        fresh();
        testhost::TempDir left;  // what the run left in the registry directory
        // In a mount namespace of the run: a tmpfs over the registry directory with its files,
        // the run, then a copy of what the run left there.
        const std::string script =
            "r=\"$1/registry\" && s=$(mktemp -d) && cp -a \"$r/.\" \"$s/\" && "
            "mount -t tmpfs -o size=$3 tmpfs \"$r\" && cp -a \"$s/.\" \"$r/\" || exit 77; "
            "rm -rf \"$s\"; echo == mounted; l=\"$2\"; shift 3; \"$@\"; c=$?; "
            "cp -a \"$r/.\" \"$l/\"; exit $c";
        Outcome r =
            runCommand("/usr/bin/env unshare --map-root-user --mount /bin/sh -c '" + script +
                       "' sh " + root + " " + left.path() + " " + size + " " + command("update"));
        if (r.out.find("== mounted") == std::string::npos) {
            std::printf("skipped: cannot mount here: %s\n", r.out.c_str());
            return;
        }
        EXPECT_EQ(r.exitCode, 4) << r.out;
        // Both components name the full disk at the registry directory.
        for (const char* id : {"zkapp", "docs"}) {
            const size_t at = r.out.find(std::string("  ") + id + ": not updated, still 1.0.0.0: ");
            ASSERT_NE(at, std::string::npos) << r.out;
            const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
            EXPECT_NE(line.find("Cannot copy the registry files into " + root +
                                "/registry: cannot write " + root + "/registry/."),
                      std::string::npos)
                << line;
            EXPECT_NE(line.find(": No space left on device"), std::string::npos) << line;
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(left.path())) {
            names.push_back(entry.path().filename().string());
            EXPECT_TRUE(zko::Component::fromXMLFile(entry.path().string())) << names.back();
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names,
                  (std::vector<std::string>{"docs.1.0.0.0.component", "utility.1.0.0.0.component",
                                            "zkapp.release.1.0.0.0.component"}));
        EXPECT_FALSE(fs::exists(root + "/main"));

        // The disk has room again (the file system is gone, the run's registry directory is
        // what it left).
        for (const auto& entry : fs::directory_iterator(root + "/registry"))
            fs::remove(entry.path());
        fs::copy(left.path(), root + "/registry", fs::copy_options::recursive);
        r = zkhost("update");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(differences(want, snapshot(root)), "");
        r = zkhost("update");
        EXPECT_NE(r.out.find("Up to date"), std::string::npos) << r.out;
    }
}

// zkhost update is killed with SIGKILL before each rename and sync that a clean run makes (the
// crash seam ZK_CRASH_AT) and at moments drawn from a seed over a clean run's duration. After
// each kill every registry file parses and "main" is the old or the new one whole; the next run
// completes, the one after is up to date, and the installation equals a clean run's. The timed
// kills: ZK_CRASH_KILLS (default 20), the seed: ZK_CRASH_SEED (default 15), every how many
// points a kill is tried: ZK_CRASH_POINT_STEP (default 1). Sanitizer builds run every zkhost
// several times slower, so there the defaults are 4 timed kills and every sixth point (the first
// and the last point always).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZK_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZK_SANITIZED_BUILD 1
#endif
#endif
#ifdef ZK_SANITIZED_BUILD
constexpr int kDefaultTimedKills = 4;
constexpr int kDefaultPointStep = 6;
#else
constexpr int kDefaultTimedKills = 20;
constexpr int kDefaultPointStep = 1;
#endif
TEST_F(ZkhostRecovery, ARunKilledAtAnyMomentIsRepairedByTheNextRun) {
    const auto want = clean();
    const pid_t xvfb = startPrivateXvfb();
    const char* killsValue = std::getenv("ZK_CRASH_KILLS");
    const char* seedValue = std::getenv("ZK_CRASH_SEED");
    const char* stepValue = std::getenv("ZK_CRASH_POINT_STEP");
    const int timedKills = killsValue ? std::atoi(killsValue) : kDefaultTimedKills;
    const int pointStep = std::max(1, stepValue ? std::atoi(stepValue) : kDefaultPointStep);
    const unsigned seed = seedValue ? static_cast<unsigned>(std::atol(seedValue)) : 15u;

    // Runs zkhost update in its own process group with `extra` in its environment; kills the
    // group after `killAfter` (none when negative). -SIGKILL when zkhost died of SIGKILL, else
    // its exit code.
    // Its output goes to `runOutput` (in the working directory, which the comparisons leave
    // out), printed when the display refused the start.
    const std::string runOutput = install_.file("work/crash-run.out");
    auto run = [&](const std::string& extra, std::chrono::microseconds killAfter) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            if (!extra.empty())
                ::putenv(const_cast<char*>(extra.c_str()));
            const int out = ::open(runOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string zkhost = kBin + "/zkhost";
            ::execl(zkhost.c_str(), zkhost.c_str(), "--config", config_.c_str(), "--timeout", "60",
                    "update", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::setpgid(child, child);
        int status = 0;
        if (killAfter.count() >= 0) {
            std::this_thread::sleep_for(killAfter);
            ::kill(-child, SIGKILL);
        }
        ::waitpid(child, &status, 0);
        // Children of the killed run (an extraction tool) die with it.
        ::kill(-child, SIGKILL);
        for (int i = 0; i < 500 && ::kill(-child, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? -SIGKILL
               : WIFEXITED(status)                                ? WEXITSTATUS(status)
                                                                  : -1;
    };

    // The points of a clean run, and how long it takes.
    fresh();
    const std::string trace = install_.file("work/crash-trace");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run("ZK_CRASH_TRACE=" + trace, std::chrono::microseconds(-1)), 0);
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    int points = 0;
    for (char c : testhost::readFile(trace))
        points += c == '\n';
    ASSERT_GT(points, 10) << testhost::readFile(trace);
    EXPECT_EQ(differences(want, snapshot(install_.path())), "");

    struct Moment {
        int point;                       // ZK_CRASH_AT, or 0
        std::chrono::microseconds time;  // a timed kill
    };
    std::vector<Moment> moments;
    int displayRetries = 0;
    for (int point = 1; point <= points; ++point) {
        if ((point - 1) % pointStep == 0 || point == points)
            moments.push_back({point, std::chrono::microseconds(-1)});
    }
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> within(0, static_cast<long>(duration.count() * 11 / 10));
    for (int i = 0; i < timedKills; ++i)
        moments.push_back({0, std::chrono::microseconds(within(random))});

    int killed = 0;
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.point ? "crash point " + std::to_string(moment.point)
                                  : "killed after " + std::to_string(moment.time.count()) + " us");
        fresh();
        int ended = -1;
        for (int i = 0; i < 4 && (i == 0 || ended == 70); ++i) {
            displayRetries += i > 0;
            if (i > 0) {
                const char* display = std::getenv("DISPLAY");
                std::printf(
                    "zkhost start refused by the display %s, tried again; it printed:\n%s\n",
                    display ? display : "(none)", testhost::readFile(runOutput).c_str());
            }
            ended = moment.point ? run("ZK_CRASH_AT=" + std::to_string(moment.point),
                                       std::chrono::microseconds(-1))
                                 : run("", moment.time);
        }
        const bool died = ended == -SIGKILL;
        if (moment.point) {
            EXPECT_TRUE(died) << "the run passed no point " << moment.point;
        }
        killed += died;
        // What a start of the application would read now.
        for (const auto& entry : fs::directory_iterator(install_.file("registry"))) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 10 && name.substr(name.size() - 10) == ".component") {
                EXPECT_TRUE(zko::Component::fromXMLFile(entry.path().string())) << name;
            }
        }
        const bool mainThere = fs::exists(install_.file("main"));
        if (mainThere) {
            EXPECT_EQ(testhost::readFile(install_.file("main")), want.at("main"));
        }
        // A display connection refused under load (exit code 70, before the service is loaded)
        // is the test machine's, not the run's: that start is tried again.
        auto update = [&] {
            Outcome r = zkhost("update");
            for (int i = 0; i < 3 && r.exitCode == 70; ++i) {
                ++displayRetries;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                r = zkhost("update");
            }
            return r;
        };
        Outcome r = update();
        EXPECT_EQ(r.exitCode, 0) << r.out;
        r = update();
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("Up to date"), std::string::npos) << r.out;
        EXPECT_EQ(differences(want, snapshot(install_.path())), "");
        if (HasFailure())
            break;
    }
    std::printf(
        "crash test: %d points of a clean run, %d timed kills (seed %u), %d runs killed, %d "
        "starts without a display tried again\n",
        points, timedKills, seed, killed, displayRetries);
    if (xvfb) {
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
    }
    RecordProperty("points", points);
    RecordProperty("timed", timedKills);
    RecordProperty("killed", killed);
}

}  // namespace
