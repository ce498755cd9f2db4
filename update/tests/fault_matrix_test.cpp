// The fault matrix: `zkhost update` as a whole process against the example installation and the
// example update center (published by the real zkpublish), with one fault at one stage of the
// run. The faulty run is served by the misbehaving test server, the repair run by nginx; the tool
// is the real extraction tool. Each row checks that the faulty run fails and names the cause,
// and that the next run on the same installation completes with the installation equal to that
// of a clean run (one update on a copy that never saw the fault).
//
// Each row is its own test, so ctest runs them side by side; each has its own directories and
// servers, and a download timeout of 1 s (network.ini).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rar_writer.h"
#include "testing/http/misbehaving_server.h"
#include "testing/http/nginx_server.h"
#include "testing/zkhost/run_command.h"
#include "tool_test_support.h"

namespace {

namespace fs = std::filesystem;
using httptest::Behaviour;
using httptest::Reply;
using zkhosttest::Outcome;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenter = std::string(ZK_SOURCE_DIR) + "/examples/center/v2";

void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    zktest::writeFile(path, content);
}

// One installation: a copy of the example installation with its own configuration file.
class Installation {
public:
    Installation() { fs::copy(kInstall, dir_.path(), fs::copy_options::recursive); }
    std::string file(const std::string& relative) const { return dir_ / relative; }

    // Runs `zkhost update` against the center with these two URLs. `prefix`: shell commands
    // before it (limits, signals).
    Outcome update(const std::string& versionList, const std::string& registry,
                   int timeoutSeconds = 20, const std::string& prefix = std::string()) {
        std::string ini = zktest::readFile(kInstall + "/zkhost.ini");
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"SimpleVersionUrl", versionList},
              {"RegistryUrl", registry},
              {"PluginDirectory", std::string(ZK_BINARY_DIR) + "/plugins"},
              {"Level", "5"}}) {
            if (!zkhosttest::setIniKey(ini, key, value)) {
                ADD_FAILURE() << "zkhost.ini has no key " << key;
                return Outcome();
            }
        }
        zktest::writeFile(file("run.ini"), ini);
        write(file("resources/updateservice/network.ini"), "DownloadTimeout=1\n" + settings);
        return zkhosttest::runCommand(prefix + "exec " + kBin + "/zkhost --config " +
                                      file("run.ini") + " --timeout " +
                                      std::to_string(timeoutSeconds) + " update");
    }

    // Everything that makes the installation, without the working directory and the
    // configuration file of the runs.
    std::map<std::string, zktest::Node> state() const {
        std::map<std::string, zktest::Node> tree = zktest::readTree(dir_.path());
        for (auto it = tree.begin(); it != tree.end();) {
            if (it->first == "run.ini" || it->first == "work" || it->first.rfind("work/", 0) == 0)
                it = tree.erase(it);
            else
                ++it;
        }
        // Registry files name the server their artifacts came from: the faulty run's server
        // and nginx have different ports.
        static const std::regex kServer("http://127\\.0\\.0\\.1:[0-9]+/");
        for (auto& [path, node] : tree) {
            if (path.rfind("registry/", 0) == 0 && node.type == 'f')
                node.content = std::regex_replace(node.content, kServer, "http://SERVER/");
        }
        return tree;
    }

    // More lines of network.ini for the runs.
    std::string settings;

private:
    zktest::TempDir dir_;
};

// The published center (signed with the example key, which the example installation trusts),
// served by nginx (clean) and by the misbehaving server (with faults).
struct Center {
    zktest::TempDir www;
    std::unique_ptr<httptest::NginxServer> nginx;
    std::unique_ptr<httptest::MisbehavingServer> faulty;
    std::string error;

    // bigProgram: the application's program is 300 KiB of noise (as an archive as well).
    explicit Center(bool bigProgram) {
        std::string source = kCenter;
        if (bigProgram) {
            source = www / "source";
            fs::copy(kCenter, source, fs::copy_options::recursive);
            std::string big(300 * 1024, '\0');
            uint32_t x = 12345;
            for (char& c : big) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 24);
            }
            write(source + "/files/bin/zkapp", big);
        }
        zktest::ProcessResult r =
            zktest::runProcess({kBin + "/zkpublish", "--file", "unrar=" + kBin + "/unrar", "--sign",
                                std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key",
                                source, www / "center"});
        if (r.exitCode != 0) {
            error = "zkpublish: " + r.out + r.err;
            return;
        }
        nginx = std::make_unique<httptest::NginxServer>(www.path());
        if (!nginx->started())
            error = "nginx: " + nginx->error();
        faulty = std::make_unique<httptest::MisbehavingServer>();
        for (const auto& [path, node] : zktest::readTree(www / "center")) {
            if (node.type != 'f')
                continue;
            Reply reply;
            reply.body = node.content;
            faulty->setReply("/center/" + path, reply);
        }
    }
    std::string clean(const std::string& name) const { return nginx->url("/center/" + name); }
    std::string bad(const std::string& name) const { return faulty->url("/center/" + name); }
    std::string published(const std::string& name) const {
        return zktest::readFile(www / ("center/" + name));
    }
    // Replaces the reply of one file of the faulty center; an empty body keeps the file's.
    void fault(const std::string& name, Reply reply) {
        if (reply.body.empty() && reply.behaviour != Behaviour::Serve)
            reply.body = published(name);
        faulty->setReply("/center/" + name, reply);
    }
    // The faulty center serves, unsigned, a registry whose artifact list announces no sizes and
    // digests, so that a wrong archive reaches the tool (the installation must trust no key).
    void withoutDigests() {
        const std::string dir = www / "unpacked";
        zktest::ProcessResult r = zktest::runProcess(
            {kBin + "/unrar", "x", "-o+", www / "center/registry.rar", dir + "/"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        zkrar::RarWriter writer;
        const std::string archive = www / "unhashed-registry.rar";
        ASSERT_TRUE(writer.create(archive));
        static const std::regex kDigests(" (Size|SHA256)=\"[^\"]*\"");
        for (const auto& [path, node] : zktest::readTree(dir)) {
            if (node.type == 'f') {
                ASSERT_TRUE(writer.addData(path, std::regex_replace(node.content, kDigests, "")));
            } else if (node.type == 'd') {
                ASSERT_TRUE(writer.addDirectory(path));
            }
        }
        ASSERT_TRUE(writer.close()) << writer.error();
        Reply registry;
        registry.body = zktest::readFile(archive);
        faulty->setReply("/center/registry.rar", registry);
        faulty->setReply("/center/simpleversion.rar.minisig", Behaviour::NotFound);
    }
};

// The example installation trusts no key: an unsigned center is taken.
void trustNoKey(Installation& install) {
    fs::remove(install.file("resources/updateservice/trusted.pub"));
}

// A port on which nothing listens.
std::string refusingUrl(const std::string& name) {
    httptest::MisbehavingServer closed;
    closed.refuseConnections(true);
    return closed.url("/center/" + name);  // the port stays free for a while after this
}

Reply behaving(Behaviour b, size_t cutAfter = 0) {
    Reply r;
    r.behaviour = b;
    r.cutAfter = cutAfter;
    return r;
}

// An archive holding one entry with a name that leaves the destination.
std::string hostileArchive(const std::string& dir) {
    zkrar::RarWriter::Options options;
    options.allowUnsafeNames = true;
    zkrar::RarWriter writer(options);
    const std::string path = dir + "/hostile.rar";
    if (!writer.create(path) || !writer.addData("../../../evil", "evil") || !writer.close())
        return std::string();
    return zktest::readFile(path);
}

// A wrapper of the real tool that unpacks the check's archives (the working directory's "0.rar"
// and "1.rar") and does `what` with the others.
void wrapTool(Installation& install, const std::string& what) {
    const std::string tool = install.file("components/0/unrar");
    fs::remove(tool);
    write(tool, "#!/bin/sh\ncase \"$3\" in\n  */work/0.rar|*/work/1.rar) exec \"" + kBin +
                    "/unrar\" \"$@\" ;;\nesac\n" + what + "\n");
    ::chmod(tool.c_str(), 0755);
}
void restoreTool(Installation& install) {
    const std::string tool = install.file("components/0/unrar");
    fs::remove(tool);
    fs::copy(kInstall + "/components/0/unrar", tool, fs::copy_options::copy_symlinks);
}

// The paths whose entries differ between the trees, one a line.
std::string differences(const std::map<std::string, zktest::Node>& a,
                        const std::map<std::string, zktest::Node>& b) {
    std::string out;
    for (const auto& [path, node] : a) {
        auto other = b.find(path);
        if (other == b.end())
            out += "only after the repair: " + path + "\n";
        else if (!(other->second == node))
            out += "differs: " + path + "\n" +
                   (node.content.size() < 2000 && other->second.content.size() < 2000
                        ? node.content + "\nagainst\n" + other->second.content + "\n"
                        : std::string());
    }
    for (const auto& [path, node] : b) {
        if (!a.count(path))
            out += "only after the clean run: " + path + "\n";
    }
    return out;
}

struct Row {
    std::string name;
    // Sets the fault up: on the faulty center or on the installation (none: the fault is in
    // the run's URLs or shell prefix, or the row's installation is prepared with it).
    std::function<void(Center&, Installation&)> fault;
    // Takes a local fault away again before the repair run (a disk that has room again).
    std::function<void(Installation&)> repair;
    // What the faulty run's output must hold.
    std::string cause;
    std::string causeToo;  // on the same line, after `cause`
    // The faulty run's URLs, when not those of the faulty center; its shell prefix and timeout.
    std::function<std::string(Center&)> versionList;
    std::function<std::string(Center&)> registry;
    std::string prefix;
    int timeoutSeconds = 20;
    // The run works around the fault (prepared in both installations): it completes.
    bool workedAround = false;
    // The center's program is big (see Center).
    bool bigProgram = false;
    // Changes made to both installations before any run (the clean one too).
    std::function<void(Installation&)> prepare;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

const std::string kDiskFull = "trap '' XFSZ; ulimit -f 200; ";  // 100 KiB for dash's blocks

Row onCenter(std::string name, const std::string& file, Reply reply, std::string cause) {
    Row row;
    row.name = std::move(name);
    row.fault = [file, reply](Center& center, Installation&) { center.fault(file, reply); };
    row.cause = std::move(cause);
    return row;
}

// A fault made on the installation; `repair` takes it away again before the repair run.
Row onInstallation(std::string name, std::function<void(Installation&)> fault,
                   std::function<void(Installation&)> repair, std::string cause) {
    Row row;
    row.name = std::move(name);
    row.fault = [fault](Center&, Installation& i) { fault(i); };
    row.repair = std::move(repair);
    row.cause = std::move(cause);
    return row;
}

// An obstacle in both installations (the clean one too) that the run works around: it completes.
Row workedAround(std::string name, std::function<void(Installation&)> obstacle) {
    Row row;
    row.name = std::move(name);
    row.prepare = std::move(obstacle);
    row.workedAround = true;
    return row;
}

// For an installation that trusts no key, the faulty center serves a registry without digests
// and `archive` as the program's artifact, so that it reaches the tool.
Row unpacking(std::string name, std::function<std::string(Installation&)> archive,
              std::string cause) {
    Row row;
    row.name = std::move(name);
    row.prepare = trustNoKey;
    row.fault = [archive](Center& center, Installation& i) {
        center.withoutDigests();
        Reply reply;
        reply.body = archive(i);
        center.faulty->setReply("/center/bin/zkapp.rar", reply);
    };
    row.cause = std::move(cause);
    return row;
}

std::vector<Row> rows() {
    std::vector<Row> out;
    const struct {
        const char* stage;
        const char* file;
    } networkStages[] = {
        {"VersionList", "simpleversion.rar"},
        {"Registry", "registry.rar"},
        {"FirstArtifact", "bin/zkapp.rar"},
    };
    for (const auto& stage : networkStages) {
        const std::string s = stage.stage;
        out.push_back(onCenter(s + "404", stage.file, behaving(Behaviour::NotFound),
                               "HTTP status 404 Not Found"));
        out.push_back(
            onCenter(s + "500", stage.file, behaving(Behaviour::ServerError), "HTTP status 500"));
        out.push_back(onCenter(s + "CutBody", stage.file, behaving(Behaviour::CutShort, 20),
                               "the body was cut short after 20"));
        out.push_back(onCenter(s + "Reset", stage.file, behaving(Behaviour::Reset, 20),
                               "reading the body failed"));
        out.push_back(onCenter(s + "Stall", stage.file, behaving(Behaviour::Stall, 20),
                               "no data within 1 s while reading the body"));
        // Five bytes a second, against a lowest speed of 1,000 bytes a second over 2 s (both
        // runs, the clean one too).
        Reply trickle = behaving(Behaviour::Trickle, 20);
        trickle.pauseMs = 200;
        Row slow = onCenter(s + "Trickle", stage.file, trickle,
                            "less than 1000 bytes per second over 2 s while reading the body");
        slow.prepare = [](Installation& i) { i.settings = "LowSpeedLimit=1000\nLowSpeedTime=2\n"; };
        out.push_back(slow);
        Reply garbage;
        garbage.body = "this is no archive at all";
        // The version list and the registry are checked against the signature; an artifact
        // against the size and digest its registry announces.
        out.push_back(onCenter(s + "CorruptArchive", stage.file, garbage,
                               s == "VersionList" ? "Refused simpleversion from update center "
                               : s == "Registry"
                                   ? "Refused registry from update center "
                                   : "download of bin/zkapp failed: it has 25 bytes, the registry "
                                     "announces "));
    }
    for (const auto& [name, file, url] :
         {std::make_tuple("VersionListRefused", "simpleversion.rar", &Row::versionList),
          std::make_tuple("RegistryRefused", "registry.rar", &Row::registry)}) {
        Row row;
        row.name = name;
        row.*url = [file = std::string(file)](Center&) { return refusingUrl(file); };
        row.cause = "connection refused";
        out.push_back(row);
    }
    out.push_back(onInstallation(
        "VersionListToolMissing", [](Installation& i) { fs::remove(i.file("components/0/unrar")); },
        restoreTool, "does not exist"));
    // A download while two others are under way (both stalled before their headers).
    for (const auto& [name, reply, cause] :
         std::vector<std::tuple<const char*, Reply, std::string>>{
             {"ArtifactAmongOthers404", behaving(Behaviour::NotFound),
              "docs: not updated, still 1.0.0.0: download of share/docs/manual.txt failed: HTTP "
              "status 404 Not Found"},
             {"ArtifactAmongOthersReset", behaving(Behaviour::Reset, 10),
              "docs: not updated, still 1.0.0.0: download of share/docs/manual.txt failed: reading "
              "the body failed"}}) {
        Row row;
        row.name = name;
        const Reply r = reply;
        row.fault = [r](Center& center, Installation&) {
            center.fault("share/docs/manual.txt.rar", r);
            center.fault("bin/zkapp.rar", behaving(Behaviour::StallBeforeHeaders));
            center.fault("share/zkapp/changes.txt.rar", behaving(Behaviour::StallBeforeHeaders));
        };
        row.cause = cause;
        out.push_back(row);
    }
    // A disk that is full while the big program is downloaded.
    {
        Row row;
        row.name = "FirstArtifactDiskFull";
        row.bigProgram = true;
        row.prefix = kDiskFull;
        row.cause = "download of bin/zkapp failed: cannot write ";
        out.push_back(row);
    }
    // Unpacking.
    out.push_back(unpacking(
        "UnpackingHostileArchive", [](Installation& i) { return hostileArchive(i.file("work")); },
        "unpacking of bin/zkapp failed: the extraction tool ended with exit code 9"));
    out.push_back(unpacking(
        "UnpackingCorruptArchive",
        [](Installation&) { return std::string("Rar!\x1a\x07\x01 but nothing after it"); },
        "unpacking of bin/zkapp failed: the extraction tool ended with exit code "));
    out.push_back(unpacking(
        "UnpackingEmptyArchive", [](Installation&) { return std::string(); },
        "unpacking of bin/zkapp failed: the extraction tool ended with exit code "));
    out.push_back(onInstallation(
        "UnpackingToolFails", [](Installation& i) { wrapTool(i, "exit 3"); }, restoreTool,
        "the extraction tool ended with exit code 3"));
    // A tool that hangs, heeding the terminate signal or not, is ended at the unpacking time
    // limit; none is left running.
    for (const char* how : {"", "trap '' TERM; "}) {
        Row row = onInstallation(
            std::string("UnpackingToolHangs") + (*how ? "IgnoringTerm" : ""),
            [how](Installation& i) {
                wrapTool(i, std::string(how) + "echo $$ >>\"" + i.file("tool.pids") +
                                "\"; exec sleep 60");
                i.settings = "UnpackTimeLimit=2\n";
            },
            [](Installation& i) {
                const auto pids = zktest::lines(zktest::readFile(i.file("tool.pids")));
                EXPECT_FALSE(pids.empty());
                for (const std::string& pid : pids)
                    EXPECT_NE(::kill(std::stoi(pid), 0), 0)
                        << "the hanging tool " << pid << " runs";
                fs::remove(i.file("tool.pids"));
                i.settings.clear();
                restoreTool(i);
            },
            ": not updated, still 1.0.0.0: unpacking of ");
        row.causeToo = " made no progress for 2 s (the unpacking time limit";
        out.push_back(row);
    }
    out.push_back(onInstallation(
        "UnpackingUnwritableStore",
        [](Installation& i) {
            fs::remove_all(i.file("alternate/components"));
            write(i.file("alternate/components"), "in the way");
        },
        [](Installation& i) {
            fs::remove(i.file("alternate/components"));
            fs::create_directories(i.file("alternate/components"));
        },
        "cannot create the directory "));
    // Installation: the copy of the application's files into the store, on a full disk (the
    // installed readme is big, and it is copied as it is).
    {
        Row row;
        row.name = "InstallationDiskFull";
        row.prepare = [](Installation& i) {
            write(i.file("components/1/share/zkapp/readme.txt"), std::string(300 * 1024, 'r'));
        };
        row.prefix = kDiskFull;
        row.cause = "zkapp: not updated, still 1.0.0.0: cannot copy ";
        out.push_back(row);
    }
    // The batch copy: a directory where the application's registry file goes.
    out.push_back(onInstallation(
        "BatchCopyBlocked",
        [](Installation& i) {
            fs::create_directories(i.file("registry/zkapp.release.1.1.0.0.component"));
        },
        [](Installation& i) { fs::remove(i.file("registry/zkapp.release.1.1.0.0.component")); },
        "batch copy registry files, res = 3"));
    out.push_back(onInstallation(
        "UnpackingToolMissing",
        [](Installation& i) { wrapTool(i, "exec /nonexistent/unrar \"$@\""); }, restoreTool,
        "the extraction tool ended with exit code 127"));
    // Store numbers that cannot be used (a file where the next numbered directory of the
    // alternate store would go, a dangling link where the store's would go) are skipped: the
    // run completes, as a clean run with the same obstacle does.
    out.push_back(workedAround("UnpackingBlockedStoreNumber", [](Installation& i) {
        write(i.file("alternate/components/0"), "in the way");
    }));
    out.push_back(workedAround("InstallationBlockedStoreNumber", [](Installation& i) {
        fs::create_symlink("nowhere", i.file("components/3"));
    }));
    // The batch copy of the other component's registry file, and "main".
    out.push_back(onInstallation(
        "BatchCopyBlockedForTheOtherComponent",
        [](Installation& i) { fs::create_directories(i.file("registry/docs.1.0.1.0.component")); },
        [](Installation& i) { fs::remove(i.file("registry/docs.1.0.1.0.component")); },
        "batch copy registry files, res = 3"));
    out.push_back(onInstallation(
        "MainIsADirectory", [](Installation& i) { fs::create_directories(i.file("main")); },
        [](Installation& i) { fs::remove(i.file("main")); }, "Cannot write main file "));
    // The clean run repairs with the clean center; the row runs the faulty center.
    for (Row& row : out) {
        if (!row.versionList)
            row.versionList = [](Center& c) { return c.bad("simpleversion.rar"); };
        if (!row.registry)
            row.registry = [](Center& c) { return c.bad("registry.rar"); };
    }
    return out;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, TheRunFailsWithItsCauseAndTheNextRunCompletes) {
    const Row& row = GetParam();
    Center center(row.bigProgram);
    ASSERT_EQ(center.error, "");

    // What a clean run makes of the same installation.
    Installation clean;
    if (row.prepare)
        row.prepare(clean);
    Outcome reference =
        clean.update(center.clean("simpleversion.rar"), center.clean("registry.rar"));
    ASSERT_EQ(reference.exitCode, 0) << reference.out;

    Installation install;
    if (row.prepare)
        row.prepare(install);
    if (row.fault)
        row.fault(center, install);
    const Outcome failed = install.update(row.versionList(center), row.registry(center),
                                          row.timeoutSeconds, row.prefix);
    if (row.workedAround) {
        EXPECT_EQ(failed.exitCode, 0) << failed.out;
        EXPECT_EQ(differences(install.state(), clean.state()), "") << failed.out;
        return;
    }
    EXPECT_NE(failed.exitCode, 0) << failed.out;
    EXPECT_NE(failed.out.find(row.cause), std::string::npos) << failed.out;
    if (!row.causeToo.empty() && failed.out.find(row.cause) != std::string::npos) {
        const size_t at = failed.out.find(row.cause);
        const size_t end = failed.out.find('\n', at);
        EXPECT_NE(failed.out.substr(at, end - at).find(row.causeToo), std::string::npos)
            << failed.out;
    }

    if (row.repair)
        row.repair(install);
    const Outcome repaired =
        install.update(center.clean("simpleversion.rar"), center.clean("registry.rar"));
    EXPECT_EQ(repaired.exitCode, 0) << repaired.out;
    EXPECT_EQ(differences(install.state(), clean.state()), "") << failed.out << "\n"
                                                               << repaired.out;
}

INSTANTIATE_TEST_SUITE_P(Stages, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
