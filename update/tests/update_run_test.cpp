// The update run end to end: a real UpdateService in the test process with the recording host,
// update centers published by the real zkpublish and served by Debian's nginx or by the
// misbehaving test server, and the real extraction tool as the installed "unrar". Each run
// starts with a real check, then asks the service to update, and runs the toolkit's event loop
// until the run's component event.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "metadata/remote_component_set.h"
#include "platform/file_io.h"
#include "platform/file_transaction.h"
#include "platform/run_lock.h"
#include "platform/win32.h"
#include "service/update_controller.h"
#include "service/update_service.h"
#include "testing/http/loopback.h"
#include "testing/http/misbehaving_server.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/testhost/toolkit.h"
#include "tool_test_support.h"
#include "tools/rarwriter/rar_writer.h"
#include "ui/update_ui.h"
#include "update/af_download_thread.h"
#include "update/artifact_downloader.h"
#include "update/component_updater.h"
#include "update/update_job.h"
#include "zko/files.h"
#include "zko/registry.h"

namespace {

using Strings = std::vector<std::string>;
using httptest::Behaviour;
using httptest::MisbehavingServer;
using httptest::Reply;
using testhost::processGone;
using testhost::runLoopFor;
using testhost::runLoopUntil;

const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

// withTool: the source has the "unrar" artifact, whose file is the built tool.
std::string publish(const std::string& source, const std::string& output, bool withTool = true) {
    // Runs zkpublish on a source tree. The answer is empty on success and otherwise the tool's
    // output, so a test can compare it with "" and see the reason in the failure message.
    std::vector<std::string> argv{zktest::zkpublishPath()};
    if (withTool)
        argv.insert(argv.end(), {"--file", "unrar=" + zktest::unrarPath()});
    argv.insert(argv.end(), {source, output});
    zktest::ProcessResult r = zktest::runProcess(argv);
    return r.exitCode == 0 ? std::string() : "zkpublish " + source + ": " + r.out + r.err;
}

// Rewrites the registry archive of the center `output` without the artifacts' Size and SHA256
// attributes: the tests here serve other bytes than were published, on purpose, and look at what
// the run does with them (the checks of those attributes have tests of their own).
std::string withoutDigests(const std::string& output) {
    // The archive is unpacked beside the center, not inside it, so the unpacked tree is not served
    // with the center's files. It is then written again under its old name, and the answer is
    // empty on success.
    const std::string registry = output + "/registry.rar";
    const std::string unpacked = output + ".registry";
    zktest::ProcessResult r = zktest::runProcess({zktest::unrarPath(), "x", registry, unpacked});
    if (r.exitCode != 0)
        return "unrar " + registry + ": " + r.out + r.err;
    zkrar::RarWriter writer;
    bool ok = writer.create(registry) && writer.addDirectory("registry");
    // The pattern takes the blank before the attribute with it, so the element stays well formed
    // with single blanks between the attributes that remain.
    const std::regex digest(" (Size|SHA256)=\"[^\"]*\"");
    // Only regular files are added, under the prefix "registry/" that the unpacked archive had.
    // After the first failure nothing more is written, since ok guards each step.
    for (const auto& [path, node] : zktest::readTree(unpacked + "/registry"))
        ok = ok &&
             (node.type != 'f' ||
              writer.addData("registry/" + path, std::regex_replace(node.content, digest, "")));
    // close() stands on the left of the && so that it runs even when an earlier step failed.
    ok = writer.close() && ok;
    zktest::removeTree(unpacked);
    return ok ? std::string() : "rewriting " + registry + ": " + writer.error();
}

// Files below `root` by relative path (regular files only).
std::map<std::string, std::string> filesBelow(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& [path, node] : zktest::readTree(root))
        if (node.type == 'f')
            out[path] = node.content;
    return out;
}

// A source tree for zkpublish: one artifact list directory per component, each artifact a file.
struct SourceArtifact {
    // The flags default to 0. The tests for unpacking into the base directory pass 2.
    SourceArtifact(std::string l, int r, std::string c, int f = 0)
        : location(std::move(l)), revision(r), content(std::move(c)), flags(f) {}
    std::string location;
    int revision;
    std::string content;
    int flags;
};
// A component names its artifacts by location only. The locations must match entries of the
// artifact list that writeSource is given with it.
struct SourceComponent {
    SourceComponent(std::string i, std::string v, std::string t, std::vector<std::string> l,
                    std::string e = std::string())
        : id(std::move(i)),
          version(std::move(v)),
          type(std::move(t)),
          locations(std::move(l)),
          entryFile(std::move(e)) {}
    std::string id;
    std::string version;
    std::string type;
    std::vector<std::string> locations;  // artifacts of the list, by location
    std::string entryFile;
};

std::string writeSource(const std::string& dir, const std::vector<SourceArtifact>& artifacts,
                        const std::vector<SourceComponent>& components) {
    std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ArtifactList>\n"
        " <AritifactDirectory ID=\"all\">\n";
    for (const auto& a : artifacts) {
        list += "  <Artifact Revision=\"" + std::to_string(a.revision) + "\" Location=\"" +
                a.location + "\" Url=\"!default\" Flags=\"" + std::to_string(a.flags) + "\"/>\n";
        testhost::writeFile(dir + "/files/" + a.location, a.content);
    }
    list += " </AritifactDirectory>\n</ArtifactList>\n";
    testhost::writeFile(dir + "/registry/center.artifactlist", list);
    for (const auto& c : components) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Component Type=\"" +
                          c.type + "\" ID=\"" + c.id + "\" Version=\"" + c.version + "\" Name=\"" +
                          c.id + " name\" Status=\"Normal\"";
        // Without an entry file the attribute is left out altogether and not written empty.
        if (!c.entryFile.empty())
            xml += " EntryFile=\"" + c.entryFile + "\"";
        xml += ">\n";
        for (const auto& l : c.locations)
            xml += " <ArtifactRef Location=\"" + l + "\"/>\n";
        xml += "</Component>\n";
        testhost::writeFile(dir + "/registry/" + c.id + ".component", xml);
    }
    return dir;
}

// The suite's one nginx, serving the example v2 center at /v2/center.
struct Www {
    std::string root;
    std::unique_ptr<httptest::NginxServer> nginx;
    // A failure of the shared setup is kept as text, and the SetUp of each test then reports it.
    // Empty means that the center was published and nginx started.
    std::string error;
};
// Shared by the tests of the suite: set before the first one and deleted after the last. Its
// access log therefore covers all of them.
Www* g_www = nullptr;

class UpdateRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_www = new Www;
        g_www->root = httptest::makeTempDirectory("zk-update-www-");
        g_www->error =
            publish(std::string(ZK_SOURCE_DIR) + "/examples/center/v2", g_www->root + "/v2/center");
        // Without a published center there is nothing to serve; nginx stays null and SetUp stops
        // each test.
        if (!g_www->error.empty())
            return;
        g_www->nginx = std::make_unique<httptest::NginxServer>(g_www->root);
        if (!g_www->nginx->started())
            g_www->error = "nginx: " + g_www->nginx->error();
    }
    static void TearDownTestSuite() {
        if (g_www) {
            // The server is stopped before the directory it serves is removed.
            g_www->nginx.reset();
            httptest::removeTree(g_www->root);
        }
        delete g_www;
        g_www = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(g_www, nullptr);
        ASSERT_TRUE(g_www->error.empty()) << g_www->error;
        host = std::make_unique<testhost::TestHost>();
        work = host->fileService->working;
        // This flag outlives a single host. A notice shown in an earlier test would otherwise
        // count as shown in this one.
        elevationNoticeShown = false;
    }

    void TearDown() override {
        ::unsetenv("ZK_HOLD_AT");
        zkplatform::setWriteFaultForTesting({});
        zkplatform::setSyncFaultForTesting({});
        setMaxArtifactBytesForTesting(0);
        zko::ThreadHelper::refuseStartsForTesting(0);
        destroyService();
        if (host)
            logged("");  // checks the levels of the lines no test step asked for
        server.reset();
        host.reset();
    }

    void destroyService() {
        // Can be called twice, or without a service: a test may destroy its service and TearDown
        // does so again. The recorded events are dropped first, while the service is still there.
        if (host)
            host->eventBus.events.clear();
        service.reset();
    }

    // The example installation (utility, zkapp and docs at 1.0.0.0 with their files) and the
    // real tool as its "unrar".
    void installExample() {
        std::vector<std::string> rejected;
        // The components are loaded into the host's registry in memory from the source tree. The
        // host's own registry directory is not filled, so the files found there later come from
        // the run.
        host->componentRegistry.loadDirectory(
            std::string(ZK_SOURCE_DIR) + "/examples/install/registry", &rejected);
        ASSERT_TRUE(rejected.empty());
        const std::string v1 = std::string(ZK_SOURCE_DIR) + "/examples/center/v1/files/";
        const std::string store = host->root + "/components/";
        // Each pair is a store directory and a location in it. The license is stored twice, since
        // zkapp in directory 1 and docs in directory 2 each have their copy.
        for (const auto& [dir, location] :
             std::vector<std::pair<std::string, std::string>>{{"1", "bin/zkapp"},
                                                              {"1", "share/zkapp/readme.txt"},
                                                              {"1", "share/common/license.txt"},
                                                              {"2", "share/docs/manual.txt"},
                                                              {"2", "share/common/license.txt"}})
            testhost::writeFile(store + dir + "/" + location, testhost::readFile(v1 + location));
        // Together with 1 and 2 this takes the store numbers 0 to 2, which is why a copied
        // application ends up in directory 3.
        zko::makeDirectory(store + "0");
        ASSERT_EQ(::symlink(zktest::unrarPath().c_str(), (store + "0/unrar").c_str()), 0);
    }
    // A tool that takes a second before it runs the real one, and fails at once on a file that
    // is no RAR archive.
    void installSlowTool() {
        host->installUtility("");
        zko::makeDirectory(host->root + "/tools");
        scratch = std::make_unique<testhost::TempDir>();
        const std::string script = scratch->file("slow-unrar");
        // The third argument is the archive. A file that does not begin with "Rar!" ends the
        // script with code 1 before the sleep, so a broken archive fails about a second earlier
        // than a good one is unpacked. The exec keeps the process id, so the process that the job
        // started is the real tool itself.
        ASSERT_TRUE(testhost::writeFile(
            script, "#!/bin/sh\nhead -c 4 \"$3\" | grep -q 'Rar!' || exit 1\nsleep 1\nexec \"" +
                        zktest::unrarPath() + "\" \"$@\"\n"));
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        ASSERT_EQ(::symlink(script.c_str(), (host->root + "/tools/unrar").c_str()), 0);
    }

    // The unpacking time limit at 1 s, and "utility"'s tool a shell script that runs `preamble`
    // before the real tool.
    void installToolWithUnpackLimit(const std::string& preamble) {
        auto& resources = host->resourceRegistry.resourcesOf("updateservice");
        resources.directory = host->root + "/resources/updateservice";
        ASSERT_TRUE(
            testhost::writeFile(resources.directory + "/network.ini", "UnpackTimeLimit=1\n"));
        host->installUtility("");
        zko::makeDirectory(host->root + "/tools");
        const std::string tool = host->root + "/tools/unrar";
        ASSERT_TRUE(testhost::writeFile(
            tool, "#!/bin/sh\n" + preamble + "exec \"" + zktest::unrarPath() + "\" \"$@\"\n"));
        ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    }

    void setCenter(const std::string& base) {
        // A center is a pair of addresses, the simple version archive and the registry archive.
        // The artifacts' own addresses come from the registry.
        host->netInfo->centers = {{wxString::FromUTF8(base + "/simpleversion.rar"),
                                   wxString::FromUTF8(base + "/registry.rar")}};
    }

    // Publishes the source and serves every file of it from the misbehaving server below
    // /center; `replies` then overrides single paths (relative to the center).
    void serveCenter(const std::vector<SourceArtifact>& artifacts,
                     const std::vector<SourceComponent>& components,
                     const std::map<std::string, Reply>& replies = {}) {
        // An existing scratch directory is kept, because installSlowTool puts its script there and
        // the host's tool is a link to it. A new directory would remove the script from under the
        // link.
        if (!scratch)
            scratch = std::make_unique<testhost::TempDir>();
        const std::string source = writeSource(scratch->file("source"), artifacts, components);
        const std::string out = scratch->file("out");
        ASSERT_EQ(publish(source, out, false), "");
        ASSERT_EQ(withoutDigests(out), "");
        // Each call starts a new server, usually on another port. Addresses have to be asked for
        // again afterwards, and requestsOf counts only what the new server received.
        server = std::make_unique<MisbehavingServer>();
        ASSERT_TRUE(server->started());
        for (const auto& [path, content] : filesBelow(out)) {
            Reply reply;
            reply.body = content;
            // A custom reply without a body gets the published content, so a test can set just the
            // behaviour and still serve a real archive. To serve an empty body a test has to call
            // setReply on the server itself after this.
            auto custom = replies.find(path);
            if (custom != replies.end()) {
                reply = custom->second;
                if (reply.body.empty())
                    reply.body = content;
            }
            server->setReply("/center/" + path, reply);
        }
        setCenter(server->url("/center"));
    }

    // Runs a check on a fresh service until its notification; true when updates were found.
    bool checkFindsUpdates() {
        // The new service replaces the last one with its job, so the download table and the
        // installed table start empty.
        service = zko::ref_ptr<UpdateService>(new UpdateService);
        service->checkForUpdates();
        // False is returned both for a check that ran into the timeout and for one that found
        // nothing newer.
        if (!runLoopUntil([this] { return !host->eventBus.events.empty(); }))
            return false;
        // The check's own notification is dropped, so the events recorded from here on belong to
        // the run.
        host->eventBus.events.clear();
        return controller().updatesAvailable;
    }

    UpdateController& controller() { return *service->controller; }
    UpdateJob& job() { return *controller().job; }

    Strings componentEvents() const {
        Strings out;
        for (const auto& e : host->eventSummary())
            if (e.rfind("component ", 0) == 0)
                out.push_back(e);
        return out;
    }
    bool runUntilComponentEvent(int timeoutMs = 30000) {
        return runLoopUntil([this] { return !componentEvents().empty(); }, timeoutMs);
    }
    // The messages of the log that start with `prefix`, in order. Every line of the log of a
    // kind that has a fixed level is also checked to be written at that level.
    Strings logged(const std::string& prefix) const {
        Strings out;
        for (const std::string& line : host->logLines()) {
            int level = 0;
            std::string m;
            if (!testhost::parseLogLine(line, &level, &m)) {
                ADD_FAILURE() << "malformed log line: " << line;
                continue;
            }
            expectLevel(level, m);
            if (m.compare(0, prefix.size(), prefix) == 0)
                out.push_back(m);
        }
        return out;
    }
    // The levels of the lines an update run writes, by how their messages start; the first
    // match counts.
    static void expectLevel(int level, const std::string& message) {
        static const struct {
            const char* start;
            int level;
        } kLevels[] = {
            // downloads
            {"Failed to run thread for url ", 1},
            {"Warning!!! DownloadThread ", 7},
            {"download file: size = ", 7},
            {"Cannot connect to ", 5},
            {"Download of ", 5},
            {"Download stopped: ", 5},
            {"Warning!!! retry download artifact ", 5},
            {"Warning!!! download artifact failed, ", 5},
            // unpacking
            {"Unsafe artifact location ", 5},
            {"Artifact unpacked ", 7},
            {"Warning!!! file extract artifact failed ", 5},
            {"Unpacking of ", 5},
            // installation
            {"Begin to install component ", 7},
            {"Finish searching artifacts ", 5},
            {"Unsafe artifact path ", 5},
            {"copy file!", 7},
            {"begin copy file:", 7},
            {"end copy file:", 7},
            {"Finish copying artifacts ", 5},
            {"Cannot copy the files of ", 5},
            {"Main component entry file names no file of ", 5},
            // the end of the run
            {"Local version is too low, need to download a new one! ", 5},
            {"New component installed, but would not be add,  ", 5},
            {"Component failed to update ", 5},
            {"Component ", 5},  // "Component <id> not updated: ", "Component \"<id>\" refused: "
            {"Main component entry file is outside the root directory: ", 5},
            {"batch copy registry files, res = ", 5},
            {"write main com file ", 5},
            {"Finish writing main.", 5},
            {"Cannot write main file ", 5},
        };
        for (const auto& kind : kLevels) {
            if (message.compare(0, std::strlen(kind.start), kind.start) == 0) {
                EXPECT_EQ(level, kind.level) << message;
                if (std::strcmp(kind.start, "Warning!!! DownloadThread ") == 0) {
                    const std::string end = " is killed.";
                    EXPECT_TRUE(message.size() >= end.size() &&
                                message.compare(message.size() - end.size(), end.size(), end) == 0)
                        << message;
                }
                return;
            }
        }
    }
    int requestsOf(const std::string& path) const {
        int n = 0;
        for (const auto& r : server->requests())
            if (r.rfind("GET " + path + " ", 0) == 0)
                ++n;
        return n;
    }
    static int nginxRequests(const std::string& path) { return g_www->nginx->requestsFor(path); }

    std::unique_ptr<testhost::TestHost> host;
    std::unique_ptr<testhost::TempDir> scratch;
    // Null until serveCenter has run; tests that use only nginx never set it.
    std::unique_ptr<MisbehavingServer> server;
    zko::ref_ptr<UpdateService> service;
    std::string work;
};

const Strings kSucceeded{"component code=0"};
// A run ends with 0 or 4 in these tests. A cancelled run posts code 2, and its test spells that
// out.
const Strings kFailed{"component code=4"};

TEST_F(UpdateRun, InstallsTheExampleUpdateAndASecondRequestReusesIt) {
    installExample();
    setCenter(g_www->nginx->url("/v2/center"));
    ASSERT_TRUE(checkFindsUpdates());
    const int readmeBefore = nginxRequests("/v2/center/share/zkapp/readme.txt.rar");

    EXPECT_EQ(service->updateComponents({"zkapp", "docs", "utility", "nothing"}),
              (Strings{"zkapp", "docs"}));
    EXPECT_TRUE(service->isUpdating());
    ASSERT_TRUE(runUntilComponentEvent());
    runLoopFor(200);
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_FALSE(service->isUpdating());

    // Only what is newer was fetched: the artifacts installed with an equal revision were not.
    EXPECT_EQ(nginxRequests("/v2/center/share/zkapp/readme.txt.rar"), readmeBefore);
    EXPECT_EQ(nginxRequests("/v2/center/share/common/license.txt.rar"), 0);
    // The application's two downloads went with their unpacked files, which the run copied into
    // its own directory (the store's clean-up); the manual's stays, the registry names it.
    EXPECT_EQ(job().downloads.size(), 1u);
    EXPECT_EQ(job().downloads.count("share/docs/manual.txt"), 1u);
    for (const char* location : {"bin/zkapp", "share/zkapp/changes.txt"})
        EXPECT_EQ(logged("Artifact unpacked " + std::string(location)).size(), 1u) << location;
    for (const auto& [location, downloader] : job().downloads) {
        EXPECT_EQ(downloader->state, ArtifactDownloader::State::Done) << location;
        EXPECT_EQ(downloader->retries, 0) << location;
        EXPECT_GT(downloader->totalSize, 0) << location;
        EXPECT_EQ(downloader->countedBytes, downloader->totalSize) << location;
    }
    EXPECT_EQ(job().activeDownloads, 0);
    EXPECT_EQ(job().progressPercent(), 100);

    // Unpacked into the alternate store, the application copied into store directory 3 (0 to 2
    // are taken by the installation).
    const std::string v2 = std::string(ZK_SOURCE_DIR) + "/examples/center/v2/files/";
    EXPECT_EQ(testhost::readFile(host->root + "/alternate/components/0/share/docs/manual.txt"),
              testhost::readFile(v2 + "share/docs/manual.txt"));
    for (const char* location : {"bin/zkapp", "share/zkapp/readme.txt", "share/zkapp/changes.txt",
                                 "share/common/license.txt"})
        EXPECT_EQ(testhost::readFile(host->root + "/components/3/" + location),
                  testhost::readFile(v2 + location))
            << location;

    // The registry files are in the registry, and "main" names the new entry file.
    const std::string registry = host->fileService->componentRegistry;
    EXPECT_TRUE(zko::fileExists(registry + "/zkapp.release.1.1.0.0.component"));
    EXPECT_TRUE(zko::fileExists(registry + "/docs.1.0.1.0.component"));
    EXPECT_EQ(testhost::readFile(host->root + "/main"), "components\\3\\bin\\zkapp\n16842752\n");
    // A new start of the host sees the new versions where their files are.
    hostimpl::ComponentRegistryImpl restarted;
    std::vector<std::string> rejected;
    restarted.loadDirectory(registry, &rejected);
    ASSERT_NE(restarted.getComponent("docs"), nullptr);
    zko::Artifact* manual = restarted.getArtifact("share/docs/manual.txt");
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(manual->revision, 2);
    EXPECT_EQ(testhost::readFile(manual->resolve()),
              testhost::readFile(v2 + "share/docs/manual.txt"));

    // The end of the run, in id order.
    const Strings tail = logged("New component installed, but would not be add,  ");
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].rfind("New component installed, but would not be add,  Type = Data, ComID = "
                            "docs, Version = 1.0.1.0",
                            0),
              0u);
    EXPECT_NE(tail[1].find("ComID = zkapp, Version = 1.1.0.0"), std::string::npos);
    EXPECT_EQ(logged("batch copy registry files, res = "),
              Strings{"batch copy registry files, res = 42, param =  /Y \"" + work +
                      "\\*.component\" \"" + registry + "\""});
    EXPECT_EQ(logged("write main com file "), Strings{"write main com file "});
    EXPECT_EQ(logged("Finish writing main."), Strings{"Finish writing main."});

    // A second request for a component the run installed: nothing is fetched or installed again.
    host->clearLog();
    host->eventBus.events.clear();
    EXPECT_EQ(service->updateComponents({"zkapp"}), Strings{"zkapp"});
    runLoopFor(100);
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(logged("Begin to install component "), Strings{});
    EXPECT_EQ(job().downloads.size(), 1u);
    EXPECT_EQ(job().installed.count("zkapp"), 1u);
}

TEST_F(UpdateRun, ThreeDownloadsAtATimeAndTheSmallestWaitingLocationNext) {
    installSlowTool();
    // e completes at once; every other download stalls, so each slot stays taken once given.
    Reply stall;
    stall.behaviour = Behaviour::StallBeforeHeaders;
    serveCenter({{"e", 1, "e"}, {"d", 1, "d"}, {"c", 1, "c"}, {"b", 1, "b"}, {"a", 1, "a"}},
                {{"five", "1.0.0.0", "Data", {"e", "d", "c", "b", "a"}}},
                {{"d.rar", stall}, {"c.rar", stall}, {"b.rar", stall}, {"a.rar", stall}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"five"}), Strings{"five"});
    auto& downloads = job().downloads;
    ASSERT_EQ(downloads.size(), 5u);
    EXPECT_EQ(job().activeDownloads, 3);
    EXPECT_EQ(downloads["e"]->state, ArtifactDownloader::State::Running);
    EXPECT_EQ(downloads["d"]->state, ArtifactDownloader::State::Running);
    EXPECT_EQ(downloads["c"]->state, ArtifactDownloader::State::Running);
    EXPECT_EQ(downloads["b"]->state, ArtifactDownloader::State::Waiting);
    EXPECT_EQ(downloads["a"]->state, ArtifactDownloader::State::Waiting);

    // e's completion frees a slot: the waiting download with the smallest location takes it.
    ASSERT_TRUE(
        runLoopUntil([&] { return downloads["a"]->state != ArtifactDownloader::State::Waiting; }));
    runLoopFor(200);
    EXPECT_EQ(downloads["a"]->state, ArtifactDownloader::State::Running);
    EXPECT_EQ(downloads["b"]->state, ArtifactDownloader::State::Waiting);
    EXPECT_EQ(job().activeDownloads, 3);
    EXPECT_TRUE(componentEvents().empty());
    // Nothing of the run is left behind when the service goes with downloads stalled.
    destroyService();
}

TEST_F(UpdateRun, SevenFailedAttemptsEndTheRunWithSixRestartsAndNameTheCause) {
    host->installUtility(zktest::unrarPath());
    struct Case {
        const char* name;
        Reply reply;
        bool refuse;        // the server refuses connections once the check is done
        const char* cause;  // what the failure line of each attempt says
        bool noStream;      // no body to read: "Cannot connect to " before each failure line
    };
    Reply notFound;
    notFound.behaviour = Behaviour::NotFound;
    Reply serverError;
    serverError.behaviour = Behaviour::ServerError;
    Reply cutShort;
    cutShort.behaviour = Behaviour::CutShort;
    cutShort.cutAfter = 10;
    Reply reset;
    reset.behaviour = Behaviour::Reset;
    reset.cutAfter = 5;
    for (const Case& c :
         {Case{"404", notFound, false, "HTTP status 404", true},
          Case{"500", serverError, false, "HTTP status 500", true},
          Case{"short body", cutShort, false, "the body was cut short after 10 of", false},
          Case{"reset", reset, false, "reading the body failed (", false},
          Case{"refused", Reply(), true, "connection refused by 127.0.0.1", true}}) {
        SCOPED_TRACE(c.name);
        host->clearLog();
        host->eventBus.events.clear();
        serveCenter(
            {{"lost.bin", 1, std::string(3000, 'x')}, {"fine.txt", 1, "fine"}},
            {{"lost", "1.0.0.0", "Data", {"lost.bin"}}, {"fine", "1.0.0.0", "Data", {"fine.txt"}}},
            {{"lost.bin.rar", c.reply}});
        ASSERT_TRUE(checkFindsUpdates());
        if (c.refuse)
            server->refuseConnections(true);
        // Refused, fine would fail by itself as well: lost is asked for alone.
        const Strings request = c.refuse ? Strings{"lost"} : Strings{"fine", "lost"};
        ASSERT_EQ(service->updateComponents(request), request);
        ASSERT_TRUE(runUntilComponentEvent());
        runLoopFor(100);
        EXPECT_EQ(componentEvents(), kFailed);
        Strings expected;
        for (int i = 1; i <= 6; ++i)
            expected.push_back("Warning!!! retry download artifact lost.binretry times:" +
                               std::to_string(i));
        EXPECT_EQ(logged("Warning!!! retry download artifact lost.bin"), expected);
        EXPECT_EQ(logged("Warning!!! download artifact failed, lost.bin"),
                  Strings{"Warning!!! download artifact failed, lost.binretry times:6"});
        const Strings failed = logged("Component failed to update ");
        EXPECT_NE(std::find(failed.begin(), failed.end(), "Component failed to update lost"),
                  failed.end());
        // Each attempt names its cause; one whose stream did not open "cannot connect" first.
        const std::string url = server->url("/center/lost.bin.rar");
        const Strings attempts = logged("Download of " + url + " failed: ");
        ASSERT_EQ(attempts.size(), 7u);
        for (const std::string& line : attempts)
            EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        EXPECT_EQ(logged("Cannot connect to " + url).size(), c.noStream ? 7u : 0u);
        // The cause belongs to the component that needed the artifact.
        const std::string cause = attempts.back().substr(attempts.back().find(" failed: ") + 9);
        EXPECT_EQ(logged("Component lost not updated: "),
                  Strings{"Component lost not updated: download of lost.bin failed: " + cause});
        if (!c.refuse) {
            EXPECT_EQ(logged("Component fine not updated: "),
                      Strings{"Component fine not updated: the run ended when lost failed"});
            EXPECT_EQ(requestsOf("/center/lost.bin.rar"), 7);
        }
        EXPECT_EQ(job().downloads["lost.bin"]->state, ArtifactDownloader::State::Failed);
        EXPECT_EQ(job().activeDownloads, 0);
        EXPECT_EQ(logged("batch copy registry files"), Strings{});
        destroyService();
    }
}

// A body past the cap fails at once, with or without an announced length, and says so.
TEST_F(UpdateRun, AnArtifactPastTheSizeCapFailsWithTheCapNamed) {
    host->installUtility(zktest::unrarPath());
    // The body of 3000 bytes in both cases is well past this limit.
    setMaxArtifactBytesForTesting(1000);
    struct Case {
        const char* name;
        Behaviour behaviour;
    };
    // With an announced length the limit can be applied before the body is read; without one only
    // the bytes received can show it. Both have to end in the same message.
    for (const Case& c : {Case{"announced", Behaviour::Serve},
                          Case{"without a length", Behaviour::ServeWithoutLength}}) {
        SCOPED_TRACE(c.name);
        host->clearLog();
        host->eventBus.events.clear();
        Reply big;
        big.behaviour = c.behaviour;
        big.body = std::string(3000, 'b');
        serveCenter({{"big.bin", 1, "big"}}, {{"big", "1.0.0.0", "Data", {"big.bin"}}},
                    {{"big.bin.rar", big}});
        ASSERT_TRUE(checkFindsUpdates());
        ASSERT_EQ(service->updateComponents({"big"}), Strings{"big"});
        ASSERT_TRUE(runUntilComponentEvent());
        EXPECT_EQ(componentEvents(), kFailed);
        const std::string url = server->url("/center/big.bin.rar");
        // The line appears seven times: going past the limit counts as a failed attempt and is
        // restarted six times like the others.
        EXPECT_EQ(
            logged("Download stopped: "),
            Strings(7, "Download stopped: " + url + " is longer than the limit of 1000 bytes"));
        EXPECT_EQ(logged("Component big not updated: "),
                  Strings{"Component big not updated: download of big.bin failed: longer than the "
                          "limit of 1000 bytes"});
        // An archive that was cut off at the limit must not reach the extraction tool.
        EXPECT_EQ(logged("Warning!!! file extract artifact failed "), Strings{});
        destroyService();
    }
    setMaxArtifactBytesForTesting(0);
}

// A write error while the archive is written (a real one: the file is the full device) is a
// failed attempt, restarted like any other, never an archive handed to unpacking.
TEST_F(UpdateRun, AWriteErrorDuringADownloadIsAFailedAttempt) {
    // /dev/full can be opened but reports a full disk when it is written to. With links to it
    // under the next archive names, the error comes from the system and not from a test hook.
    host->installUtility(zktest::unrarPath());
    serveCenter({{"x.bin", 1, std::string(20000, 'x')}}, {{"x", "1.0.0.0", "Data", {"x.bin"}}});
    ASSERT_TRUE(checkFindsUpdates());
    // The next archive names of the working directory lead to the full device.
    for (int n = 1; n <= 20; ++n) {
        // Archives are named by a running counter, which the check has used as well, so the names
        // are worked out after it. Twenty links are more than the seven attempts of this run can
        // use.
        const std::string next =
            work + "/" + std::to_string(controller().archiveCounter + n) + ".rar";
        ASSERT_EQ(::symlink("/dev/full", next.c_str()), 0) << next;
    }
    ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kFailed);
    // Six restarts and no extraction failure show that the error was noticed while downloading,
    // and not later as a damaged archive.
    EXPECT_EQ(logged("Warning!!! retry download artifact ").size(), 6u);
    EXPECT_EQ(logged("Warning!!! file extract artifact failed "), Strings{});
    const Strings lines = logged("Component x not updated: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("download of x.bin failed: cannot write "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
}

TEST_F(UpdateRun, ADownloadThatStallsIsAFailedAttemptAfterTheTimeout) {
    host->installUtility(zktest::unrarPath());
    auto& resources = host->resourceRegistry.resourcesOf("updateservice");
    resources.directory = host->root + "/resources/updateservice";
    ASSERT_TRUE(testhost::writeFile(resources.directory + "/network.ini", "DownloadTimeout=1\n"));
    Reply stall;
    stall.behaviour = Behaviour::Stall;
    stall.cutAfter = 100;
    serveCenter({{"slow.bin", 1, std::string(5000, 's')}},
                {{"slow", "1.0.0.0", "Data", {"slow.bin"}}}, {{"slow.bin.rar", stall}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"slow"}), Strings{"slow"});
    ASSERT_TRUE(
        runLoopUntil([&] { return !logged("Warning!!! retry download artifact ").empty(); }, 5000));
    EXPECT_EQ(logged("Warning!!! retry download artifact "),
              Strings{"Warning!!! retry download artifact slow.binretry times:1"});
    EXPECT_EQ(logged("Download of "),
              Strings{"Download of " + server->url("/center/slow.bin.rar") +
                      " failed: no data within 1 s while reading the body"});
    EXPECT_EQ(job().downloads["slow.bin"]->state, ArtifactDownloader::State::Running);
    EXPECT_TRUE(componentEvents().empty());
    // The service goes while the restarted download stalls: its thread is stopped at once.
    destroyService();
}

// A tool that does not end within the unpacking time limit is ended then (the terminate
// signal, then the kill signal for one that ignores it), with the service still running, and
// reaped; the artifact fails with that cause, and the next run installs it.
TEST_F(UpdateRun, AHangingToolIsEndedAtTheUnpackingTimeLimit) {
    scratch = std::make_unique<testhost::TempDir>();
    const std::string hang = scratch->file("hang");
    const std::string pids = scratch->file("pids");
    const std::string tool = host->root + "/tools/unrar";
    ASSERT_NO_FATAL_FAILURE(installToolWithUnpackLimit(
        "if [ -e \"" + hang + "\" ]; then\n  trap '' TERM\n  echo $$ >>\"" + pids +
        "\"\n  exec sleep 60\nfi\n"));
    serveCenter({{"x.txt", 1, "x"}}, {{"x", "1.0.0.0", "Data", {"x.txt"}}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_TRUE(testhost::writeFile(hang, ""));
    ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
    ASSERT_TRUE(runUntilComponentEvent(10000));
    EXPECT_EQ(componentEvents(), kFailed);
    const std::vector<std::string> started = zktest::lines(testhost::readFile(pids));
    ASSERT_EQ(started.size(), 1u);
    // Gone, not even a zombie, while the service runs.
    EXPECT_NE(::kill(std::stoi(started[0]), 0), 0);
    EXPECT_EQ(
        logged("Component x not updated: "),
        Strings{"Component x not updated: unpacking of x.txt failed: the extraction tool " + tool +
                " made no progress for 1 s (the unpacking time limit, UnpackTimeLimit of "
                "network.ini) and was ended"});
    EXPECT_EQ(job().activeDownloads, 0);

    ::unlink(hang.c_str());
    host->eventBus.events.clear();
    ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(testhost::readFile(host->root + "/alternate/components/0/x.txt"), "x");
}

// The limit counts the time without progress: a tool that keeps writing for three times the limit
// (a large archive on a slow disk) is not ended, and its artifact is installed.
TEST_F(UpdateRun, AToolThatKeepsWorkingOutlastsTheUnpackingTimeLimit) {
    scratch = std::make_unique<testhost::TempDir>();
    const std::string slow = scratch->file("slow");
    ASSERT_NO_FATAL_FAILURE(installToolWithUnpackLimit(
        "if [ -e \"" + slow + "\" ]; then\n  for i in 1 2 3 4 5 6 7 8 9 10 11 12; do\n" +
        "    echo working >>\"" + slow + "\"\n    sleep 0.25\n  done\nfi\n"));
    serveCenter({{"x.txt", 1, "x"}}, {{"x", "1.0.0.0", "Data", {"x.txt"}}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_TRUE(testhost::writeFile(slow, ""));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
    ASSERT_TRUE(runUntilComponentEvent(20000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(logged("Component x not updated: "), Strings{});
    EXPECT_EQ(testhost::readFile(host->root + "/alternate/components/0/x.txt"), "x");
}

TEST_F(UpdateRun, ADownloadThatFailsTwiceIsRestartedAndInstalled) {
    host->installUtility(zktest::unrarPath());
    Reply flaky;
    // The first two requests fail and the third gets the published archive, so the run needs
    // exactly two of its six restarts.
    flaky.failFirst = 2;
    serveCenter({{"flaky.txt", 1, "third time lucky"}},
                {{"flaky", "1.0.0.0", "Data", {"flaky.txt"}}}, {{"flaky.txt.rar", flaky}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"flaky"}), Strings{"flaky"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(logged("Warning!!! retry download artifact "),
              (Strings{"Warning!!! retry download artifact flaky.txtretry times:1",
                       "Warning!!! retry download artifact flaky.txtretry times:2"}));
    // The number of restarts stays on the finished download.
    EXPECT_EQ(job().downloads["flaky.txt"]->retries, 2);
    EXPECT_EQ(testhost::readFile(host->root + "/alternate/components/0/flaky.txt"),
              "third time lucky");
}

TEST_F(UpdateRun, AThreadThatCannotStartCountsAsAFailedAttempt) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"x.txt", 1, "x"}}, {{"x", "1.0.0.0", "Data", {"x.txt"}}});
    ASSERT_TRUE(checkFindsUpdates());
    zko::ThreadHelper::refuseStartsForTesting(7);
    ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
    ASSERT_TRUE(runUntilComponentEvent(5000));
    EXPECT_EQ(componentEvents(), kFailed);
    EXPECT_EQ(host->logMessagesAt(1).size(), 7u);
    EXPECT_EQ(host->logMessagesAt(1)[0],
              "Failed to run thread for url " + server->url("/center/x.txt.rar"));
    EXPECT_EQ(logged("Warning!!! download artifact failed, "),
              Strings{"Warning!!! download artifact failed, x.txtretry times:6"});
    EXPECT_EQ(job().activeDownloads, 0);

    // A later run asks again: the download that failed for good is replaced by a fresh one.
    host->eventBus.events.clear();
    ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(job().downloads["x.txt"]->state, ArtifactDownloader::State::Done);
    EXPECT_EQ(requestsOf("/center/x.txt.rar"), 1);
}

TEST_F(UpdateRun, AToolThatSucceedsWithoutUnpackingFailsTheArtifact) {
    // The check's archives (0.rar and 1.rar) are unpacked for real, the artifacts not at all.
    host->installUtility("");
    zko::makeDirectory(host->root + "/tools");
    scratch = std::make_unique<testhost::TempDir>();
    const std::string script = scratch->file("lazy-unrar");
    ASSERT_TRUE(testhost::writeFile(script, "#!/bin/sh\ncase \"$3\" in */0.rar|*/1.rar) exec \"" +
                                                zktest::unrarPath() +
                                                "\" \"$@\";; esac\nexit 0\n"));
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(script.c_str(), (host->root + "/tools/unrar").c_str()), 0);
    serveCenter({{"x.txt", 1, "x"}}, {{"x", "1.0.0.0", "Data", {"x.txt"}}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kFailed);
    EXPECT_EQ(logged("Warning!!! file extract artifact failed "),
              Strings{"Warning!!! file extract artifact failed x.txt"});
    EXPECT_EQ(job().downloads["x.txt"]->state, ArtifactDownloader::State::Failed);
}

// The table is keyed by location, so the second component joins the download that the first one
// started. When it completes both become ready at once, and they are installed by id and not in
// the order requested.
TEST_F(UpdateRun, TwoComponentsShareOneDownloadAndAreReleasedInIdOrder) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"share/common.txt", 1, "shared"}},
                {{"beta", "1.0.0.0", "Data", {"share/common.txt"}},
                 {"alpha", "1.0.0.0", "Data", {"share/common.txt"}}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"beta", "alpha"}), (Strings{"beta", "alpha"}));
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
    // A single request proves the sharing; two downloads with the same result would leave the same
    // files.
    EXPECT_EQ(requestsOf("/center/share/common.txt.rar"), 1);
    EXPECT_EQ(logged("Begin to install component "),
              (Strings{"Begin to install component alpha", "Begin to install component beta"}));
}

// "alpha" (an application, installed first) copies the shared file into a store directory of its
// own; "beta" keeps naming the unpacked file, whichever of the two installs first.
TEST_F(UpdateRun, AnApplicationsCopyOfASharedArtifactIsItsOwn) {
    // If installing alpha changed the shared artifact itself, beta would then name alpha's copy.
    // The registry files of both are read to show that each kept its own place.
    host->installUtility(zktest::unrarPath());
    serveCenter({{"share/common.txt", 1, "shared"}},
                {{"beta", "1.0.0.0", "Data", {"share/common.txt"}},
                 {"alpha", "1.0.0.0", "Application", {"share/common.txt"}, "share/common.txt"}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"beta", "alpha"}), (Strings{"beta", "alpha"}));
    ASSERT_TRUE(runUntilComponentEvent());
    ASSERT_EQ(componentEvents(), kSucceeded);
    ASSERT_EQ(logged("Begin to install component "),
              (Strings{"Begin to install component alpha", "Begin to install component beta"}));
    const std::string registry = host->root + "/registry/";
    const std::string alpha = testhost::readFile(registry + "alpha.1.0.0.0.component");
    const std::string beta = testhost::readFile(registry + "beta.1.0.0.0.component");
    // The copy is in the store, the unpacked file in the alternate store.
    EXPECT_NE(alpha.find("Directory=\"components/0\" Url=\"" + server->url("/center") +
                         "/share/common.txt.rar\" RootFlag=\"0\""),
              std::string::npos)
        << alpha;
    EXPECT_NE(beta.find("Directory=\"components/0\" Url=\"" + server->url("/center") +
                        "/share/common.txt.rar\" RootFlag=\"1\""),
              std::string::npos)
        << beta;
    EXPECT_EQ(testhost::readFile(host->root + "/components/0/share/common.txt"), "shared");
}

TEST_F(UpdateRun, TakenStoreDirectoriesAreSkippedByUnpackingAndCopying) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"bin/app", 1, "new app"}},
                {{"app", "2.0.0.0", "Application", {"bin/app"}, "bin/app"}});
    for (const char* n : {"0", "1"}) {
        testhost::writeFile(host->root + "/alternate/components/" + std::string(n) + "/bin/app",
                            "old");
        zko::makeDirectory(host->root + "/components/" + std::string(n));
    }
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"app"}), Strings{"app"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(testhost::readFile(host->root + "/components/2/bin/app"), "new app");
    // The component records its copy. The unpacked file (in alternate 2, the copy's source
    // below) went with the store's clean-up after the commit, and the download with it, as did
    // the taken directories that nothing names.
    ASSERT_EQ(job().installed.count("app"), 1u);
    const zko::Artifact& app = *job().installed["app"]->component->artifacts.at(0);
    EXPECT_EQ(app.directory, "components/2");
    EXPECT_FALSE(app.rootFlag);
    EXPECT_EQ(job().findDownloadedArtifact("bin/app"), nullptr);
    for (const char* n : {"0", "1", "2"})
        EXPECT_FALSE(zko::fileExists(host->root + "/alternate/components/" + std::string(n))) << n;
    EXPECT_EQ(testhost::readFile(host->root + "/main"), "components\\2\\bin\\app\n33554432\n");
    // The source is logged the Windows way and opened the same.
    std::string source = host->root + "/alternate/components/2/bin/app";
    std::replace(source.begin(), source.end(), '/', '\\');
    EXPECT_EQ(logged("end copy file:"), Strings{"end copy file:" + source + " to " + host->root +
                                                "/components/2/bin/app, res = 1"});
}

// Another process holds the installation's run lock: the run is refused at once with a line
// naming the holder; once the holder is gone the run goes ahead.
TEST_F(UpdateRun, ARunIsRefusedWhileAnotherProcessHoldsTheInstallation) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"x.txt", 1, "x"}}, {{"x", "1.0.0.0", "Data", {"x.txt"}}});
    const std::string lock = work + "/.zkupdate.lock";
    // The child reports through this pipe whether it got the lock, so the parent does not go on
    // before the lock is held.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    // The holder has to be another process for the message to name a process id different from the
    // test's own. It keeps the lock object alive in pause() until it is killed.
    if (holder == 0) {
        zkplatform::RunLock held;
        const char c = held.tryAcquire(lock) == zkplatform::RunLock::kTaken ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        // Leaves without running the exit handlers and the test code that the child inherited from
        // its parent.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has written its byte; 'n' would mean that the lock was not to be had
    // and the test has no basis.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ASSERT_TRUE(checkFindsUpdates());
    // A refused run selects nothing, unlike a run that fails later and returns its ids. The event
    // is there without running the loop.
    EXPECT_EQ(service->updateComponents({"x"}), Strings{});
    EXPECT_EQ(componentEvents(), kFailed);
    EXPECT_EQ(logged("Another update run is under way on this installation: "),
              Strings{"Another update run is under way on this installation: process " +
                      std::to_string(holder) + " holds " + lock});
    EXPECT_EQ(logged("Begin to install component "), Strings{});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The holder has been killed and waited for, so its lock ended with it. The new service starts
    // from a clean event list.
    destroyService();
    host->eventBus.events.clear();
    ASSERT_TRUE(checkFindsUpdates());
    EXPECT_EQ(service->updateComponents({"x"}), Strings{"x"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
}

// A store number whose place is blocked in any way is skipped, and unpacking never follows a
// link that it did not make.
TEST_F(UpdateRun, UnusableStoreNumbersAreSkippedAndNoLinkIsFollowed) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"bin/app", 1, "new app"}},
                {{"app", "2.0.0.0", "Application", {"bin/app"}, "bin/app"}});
    const std::string alternate = host->root + "/alternate/components";
    const std::string store = host->root + "/components";
    testhost::TempDir outside;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a dangling link at the number",
         [&] {
             ASSERT_EQ(::symlink("/nonexistent/zk", (alternate + "/0").c_str()), 0);
             ASSERT_EQ(::symlink("/nonexistent/zk", (store + "/0").c_str()), 0);
         }},
        {"a file at the number",
         [&] {
             testhost::writeFile(alternate + "/0", "a file");
             testhost::writeFile(store + "/0", "a file");
         }},
        {"a file where a directory of the way should be",
         [&] { testhost::writeFile(alternate + "/0/bin", "a file"); }},
        {"a link to outside on the way",
         [&] {
             zko::makeDirectory(alternate + "/0");
             ASSERT_EQ(::symlink(outside.path().c_str(), (alternate + "/0/bin").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::removeTree(alternate);
        testhost::removeTree(store);
        zko::makeDirectory(alternate);
        zko::makeDirectory(store);
        testhost::removeTree(host->root + "/main");
        c.arrange();
        host->eventBus.events.clear();
        host->clearLog();
        ASSERT_TRUE(checkFindsUpdates());
        ASSERT_EQ(service->updateComponents({"app"}), Strings{"app"});
        ASSERT_TRUE(runUntilComponentEvent());
        EXPECT_EQ(componentEvents(), kSucceeded);
        // Unpacked into alternate 1 (the copy's source), which the clean-up removed after the
        // commit: the application's copy is its own.
        std::string source = alternate + "/1/bin/app";
        std::replace(source.begin(), source.end(), '/', '\\');
        const Strings copies = logged("end copy file:");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].rfind("end copy file:" + source + " to ", 0), 0u) << copies[0];
        EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
        const std::string number = std::filesystem::is_symlink(store + "/0") ||
                                           std::filesystem::is_regular_file(store + "/0")
                                       ? "1"
                                       : "0";
        EXPECT_EQ(testhost::readFile(host->root + "/main"),
                  "components\\" + number + "\\bin\\app\n33554432\n");
        // Nothing of the run is marked unfinished once it has committed.
        for (const std::string& directory : {alternate + "/1", store + "/" + number})
            EXPECT_FALSE(std::filesystem::exists(directory + "/.zkupdate-incomplete")) << directory;
        for (const auto& entry : std::filesystem::directory_iterator(alternate))
            EXPECT_EQ(entry.path().filename().string().find(".zkstage-"), std::string::npos);
        destroyService();
    }
}

// An archive unpacked into the base directory (flag 2) never writes the installation's own files:
// the registry, the working directory, the stores, "main", or a file that no installed artifact
// put there (such as the host's configuration). Each refusal names its cause.
TEST_F(UpdateRun, AFlagTwoArchiveNeverWritesTheInstallationsOwnFiles) {
    host->installUtility(zktest::unrarPath());
    // Two files that belong to the installation and not to an artifact. Their contents are
    // compared after each case.
    testhost::writeFile(host->root + "/host.ini", "the host's own");
    testhost::writeFile(host->root + "/main", "old main");
    const std::string root = host->root;
    struct Case {
        std::string location;
        std::string cause;
    };
    // The locations are relative to the base directory, and each leads to a different protected
    // place. The expected cause names the full path and the rule that refused it.
    const Case cases[] = {
        {"registry/planted.1.0.0.0.component",
         root + "/registry/planted.1.0.0.0.component is the component registry or inside it"},
        {"work/x.txt", root + "/work/x.txt is the working directory or inside it"},
        {"components/0/x.txt", root + "/components/0/x.txt is the component store or inside it"},
        {"alternate/components/0/x.txt",
         root + "/alternate/components/0/x.txt is the alternate component store or inside it"},
        {"main", root + "/main is the \"main\" file or inside it"},
        {"host.ini", root + "/host.ini exists and is no installed artifact's file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // The last number is the flag that sends the archive to the base directory. With it the
        // location alone decides where the file would land.
        serveCenter({{c.location, 1, "planted", 2}}, {{"evil", "1.0.0.0", "Data", {c.location}}});
        host->eventBus.events.clear();
        host->clearLog();
        ASSERT_TRUE(checkFindsUpdates());
        ASSERT_EQ(service->updateComponents({"evil"}), Strings{"evil"});
        ASSERT_TRUE(runUntilComponentEvent());
        EXPECT_EQ(componentEvents(), kFailed);
        EXPECT_EQ(logged("Unpacking of "),
                  Strings{"Unpacking of " + c.location + " failed: " + c.cause});
        // Holds for files that existed and must keep their content as well as for those that must
        // not appear.
        EXPECT_NE(testhost::readFile(root + "/" + c.location), "planted");
        EXPECT_EQ(testhost::readFile(root + "/host.ini"), "the host's own");
        EXPECT_EQ(testhost::readFile(root + "/main"), "old main");
        destroyService();
    }
}

TEST_F(UpdateRun, AnEarlyFailureEndsTheRunWhileOtherUnpackingGoesOn) {
    installSlowTool();
    Reply broken;
    broken.body = "this is no archive";
    serveCenter({{"a.txt", 1, "a"}, {"b.txt", 1, "b"}, {"c.txt", 1, "c"}},
                {{"a", "1.0.0.0", "Data", {"a.txt"}},
                 {"b", "1.0.0.0", "Data", {"b.txt"}},
                 {"c", "1.0.0.0", "Data", {"c.txt"}}},
                {{"a.txt.rar", broken}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"a", "b", "c"}), (Strings{"a", "b", "c"}));
    ASSERT_TRUE(runUntilComponentEvent(5000));
    EXPECT_EQ(componentEvents(), kFailed);
    EXPECT_EQ(logged("Warning!!! file extract artifact failed "),
              Strings{"Warning!!! file extract artifact failed a.txt"});
    EXPECT_EQ(logged("Component failed to update "),
              (Strings{"Component failed to update a", "Component failed to update b",
                       "Component failed to update c"}));
    EXPECT_FALSE(service->isUpdating());
    // b and c finish unpacking later; that changes nothing in the finished run.
    ASSERT_TRUE(runLoopUntil([&] {
        return job().downloads["b.txt"]->state == ArtifactDownloader::State::Done &&
               job().downloads["c.txt"]->state == ArtifactDownloader::State::Done;
    }));
    runLoopFor(100);
    EXPECT_EQ(componentEvents(), kFailed);
    EXPECT_EQ(logged("Begin to install component "), Strings{});
    EXPECT_TRUE(job().installed.empty());
    EXPECT_EQ(logged("Component a not updated: "),
              Strings{"Component a not updated: unpacking of a.txt failed: the extraction tool "
                      "ended with exit code 1 (a warning)"});
    EXPECT_EQ(logged("Component b not updated: "),
              Strings{"Component b not updated: the run ended when a failed"});

    // Asked again, b and c wait for nothing: their archives are unpacked already.
    host->eventBus.events.clear();
    ASSERT_EQ(service->updateComponents({"b", "c"}), (Strings{"b", "c"}));
    ASSERT_TRUE(runUntilComponentEvent(2000));
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(requestsOf("/center/b.txt.rar"), 1);
}

TEST_F(UpdateRun, CancelPostsOnceAndTheServiceCanGoInTheMiddleOfARun) {
    installSlowTool();
    Reply stall;
    stall.behaviour = Behaviour::StallBeforeHeaders;
    serveCenter(
        {{"quick.txt", 1, "q"}, {"stuck.txt", 1, "s"}},
        {{"quick", "1.0.0.0", "Data", {"quick.txt"}}, {"stuck", "1.0.0.0", "Data", {"stuck.txt"}}},
        {{"stuck.txt.rar", stall}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"quick", "stuck"}), (Strings{"quick", "stuck"}));
    // Wait until quick is being unpacked by the (slow) tool while stuck is still downloading.
    ASSERT_TRUE(runLoopUntil([&] { return job().downloads["quick.txt"]->processId != 0; }));
    const long child = job().downloads["quick.txt"]->processId;
    job().cancel();
    job().cancel();
    EXPECT_EQ(componentEvents(), Strings{"component code=2"});
    EXPECT_FALSE(service->isUpdating());
    // The downloads go on after a cancel.
    EXPECT_EQ(job().downloads["stuck.txt"]->state, ArtifactDownloader::State::Running);
    EXPECT_TRUE(job().downloads["stuck.txt"]->thread);

    destroyService();
    ASSERT_TRUE(runLoopUntil([&] { return processGone(child); }, 5000));
    EXPECT_EQ(zkplatform::EnumWindows(
                  [](zkplatform::HWND, zkplatform::LPARAM) -> zkplatform::BOOL { return 0; }, 0),
              1);  // no execute window left
}

// The same request is run as two platforms. On the first the extraction is handed to the shell and
// the run succeeds; on the second it is impossible and the run fails. The user is told once in
// either case, although two artifacts need it.
TEST_F(UpdateRun, FlagTwoArtifactsNeedElevationWhenTheAlternateStoreIsUsed) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"root1.txt", 1, "one", 2}, {"root2.txt", 1, "two", 2}},
                {{"base", "1.0.0.0", "Data", {"root1.txt", "root2.txt"}}});
    // The texts of the notice by number: 12 when elevation is possible, 14 when it is not, and 13
    // for the caption of both.
    host->resourceRegistry.resourcesOf("updateservice").texts = {
        {12, "elevated"}, {13, "caption"}, {14, "impossible"}};
    host->fileService->alternate = true;
    struct Case {
        const char* platform;
        Strings events;
        const char* text;
    };
    for (const Case& c :
         {Case{"WIN32", kSucceeded, "elevated"}, Case{"Linux", kFailed, "impossible"}}) {
        SCOPED_TRACE(c.platform);
        // Reset for each case, since the flag that suppresses a second notice would also suppress
        // the next case's first one.
        elevationNoticeShown = false;
        host->globalUI->messageBoxCalls.clear();
        host->eventBus.events.clear();
        host->clearLog();
        zko::Registry::instance(false)->platformName = c.platform;
        zko::Registry::instance(false)->platformVersion = 6;
        ASSERT_TRUE(checkFindsUpdates());
        ASSERT_EQ(service->updateComponents({"base"}), Strings{"base"});
        ASSERT_TRUE(runUntilComponentEvent());
        EXPECT_EQ(componentEvents(), c.events);
        EXPECT_TRUE(elevationNoticeShown);
        if (std::string(c.platform) == "WIN32") {
            // Both launched through the shell, counted as unpacked at once.
            EXPECT_EQ(logged("(promoted in win32) extractFile result= 42").size(), 2u);
            // The run was over before the tools had finished: a launch through the shell counts as
            // done once it is started. The files are therefore waited for.
            EXPECT_TRUE(runLoopUntil([&] {
                return testhost::readFile(host->root + "/root1.txt") == "one" &&
                       testhost::readFile(host->root + "/root2.txt") == "two";
            }));
        } else {
            // Each artifact fails by itself; the notice is shown once all the same.
            const Strings failures = logged("Warning!!! file extract artifact failed ");
            // How many lines there are depends on how far the second artifact got when the first
            // ended the run, so only their content is checked.
            ASSERT_FALSE(failures.empty());
            for (const std::string& line : failures)
                EXPECT_TRUE(line == "Warning!!! file extract artifact failed root1.txt" ||
                            line == "Warning!!! file extract artifact failed root2.txt")
                    << line;
        }
        if (!globalUI())
            continue;  // the window holder's host services are not part of this build
        // One box for two artifacts; the text then shows which of the two situations was
        // recognised.
        ASSERT_EQ(host->globalUI->messageBoxCalls.size(), 1u);
        EXPECT_EQ(host->globalUI->messageBoxCalls[0].text, wxString(c.text));
        EXPECT_EQ(host->globalUI->messageBoxCalls[0].caption, wxString("caption"));
        destroyService();
    }
}

// The counterpart of the elevation case: the base directory can be written directly, so there is
// no shell launch and no notice.
TEST_F(UpdateRun, AFlagTwoArtifactWithoutTheAlternateStoreIsUnpackedIntoTheBase) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"base.txt", 1, "in the base", 2}}, {{"base", "1.0.0.0", "Data", {"base.txt"}}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"base"}), Strings{"base"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(testhost::readFile(host->root + "/base.txt"), "in the base");
    zko::Artifact* artifact = job().findDownloadedArtifact("base.txt");
    ASSERT_NE(artifact, nullptr);
    // An empty directory together with the location is the path below the base directory.
    EXPECT_EQ(artifact->directory, "");
    EXPECT_EQ(logged("(promoted in win32)"), Strings{});
    EXPECT_FALSE(elevationNoticeShown);
    EXPECT_TRUE(host->globalUI->messageBoxCalls.empty());
}

// a fails for good while b, c and then d have not even asked their server (their threads are
// held by the test seam before they make their stream) and e waits for a slot: the run ends at
// once. What goes on afterwards is for a later run only: b, c and d fail (their server's first
// answer is 404) and are not restarted, e is not started. The next run that asks for them
// starts each anew and completes.
TEST_F(UpdateRun, AnEarlyFailureEndsTheRunAndNoDownloadIsRestartedAfterIt) {
    host->installUtility(zktest::unrarPath());
    Reply notFound;
    notFound.behaviour = Behaviour::NotFound;
    Reply notFoundFirst = notFound;
    notFoundFirst.misbehaveFirst = 1;
    serveCenter({{"a.txt", 1, "a"},
                 {"b.txt", 1, "b"},
                 {"c.txt", 1, "c"},
                 {"d.txt", 1, "d"},
                 {"e.txt", 1, "e"}},
                {{"a", "1.0.0.0", "Data", {"a.txt"}},
                 {"b", "1.0.0.0", "Data", {"b.txt"}},
                 {"c", "1.0.0.0", "Data", {"c.txt"}},
                 {"d", "1.0.0.0", "Data", {"d.txt"}},
                 {"e", "1.0.0.0", "Data", {"e.txt"}}},
                {{"a.txt.rar", notFound},
                 {"b.txt.rar", notFoundFirst},
                 {"c.txt.rar", notFoundFirst},
                 {"d.txt.rar", notFoundFirst}});
    testhost::TempDir gates;
    const Strings held{"b.txt.rar", "c.txt.rar", "d.txt.rar"};
    for (const std::string& name : held)
        ASSERT_TRUE(testhost::writeFile(gates.file(name), ""));
    ASSERT_EQ(::setenv("ZK_HOLD_AT", gates.path().c_str(), 1), 0);
    const auto allHeld = [&] {
        for (const std::string& name : held)
            if (::access(gates.file(name + ".held").c_str(), F_OK) != 0)
                return false;
        return true;
    };
    ASSERT_TRUE(checkFindsUpdates());
    const Strings all{"a", "b", "c", "d", "e"};
    ASSERT_EQ(service->updateComponents(all), all);
    auto& downloads = job().downloads;
    ASSERT_EQ(downloads.size(), 5u);
    EXPECT_EQ(job().activeDownloads, 3);

    ASSERT_TRUE(runUntilComponentEvent(5000));
    EXPECT_EQ(componentEvents(), kFailed);
    EXPECT_EQ(logged("Warning!!! download artifact failed, "),
              Strings{"Warning!!! download artifact failed, a.txtretry times:6"});
    EXPECT_EQ(logged("Component failed to update ").size(), 5u);
    EXPECT_FALSE(service->isUpdating());
    ASSERT_TRUE(runLoopUntil(allHeld, 10000));
    for (const char* location : {"b.txt", "c.txt", "d.txt"})
        EXPECT_EQ(downloads[location]->state, ArtifactDownloader::State::Running) << location;
    EXPECT_EQ(downloads["e.txt"]->state, ArtifactDownloader::State::Waiting);
    EXPECT_EQ(job().activeDownloads, 3);

    // Let go, they fail; none is restarted, and e stays where it was.
    for (const std::string& name : held)
        ::unlink(gates.file(name).c_str());
    ASSERT_TRUE(runLoopUntil(
        [&] {
            return downloads["b.txt"]->state >= ArtifactDownloader::State::Done &&
                   downloads["c.txt"]->state >= ArtifactDownloader::State::Done &&
                   downloads["d.txt"]->state >= ArtifactDownloader::State::Done;
        },
        10000));
    runLoopFor(200);
    for (const char* location : {"b.txt", "c.txt", "d.txt"})
        EXPECT_EQ(downloads[location]->state, ArtifactDownloader::State::Failed)
            << location << " was restarted";
    ::unsetenv("ZK_HOLD_AT");
    EXPECT_EQ(componentEvents(), kFailed);
    EXPECT_EQ(logged("Warning!!! retry download artifact "),
              (Strings{"Warning!!! retry download artifact a.txtretry times:1",
                       "Warning!!! retry download artifact a.txtretry times:2",
                       "Warning!!! retry download artifact a.txtretry times:3",
                       "Warning!!! retry download artifact a.txtretry times:4",
                       "Warning!!! retry download artifact a.txtretry times:5",
                       "Warning!!! retry download artifact a.txtretry times:6"}));
    Strings failedForGood = logged("Warning!!! download artifact failed, ");
    std::sort(failedForGood.begin(), failedForGood.end());
    EXPECT_EQ(failedForGood, (Strings{"Warning!!! download artifact failed, a.txtretry times:6",
                                      "Warning!!! download artifact failed, b.txtretry times:0",
                                      "Warning!!! download artifact failed, c.txtretry times:0",
                                      "Warning!!! download artifact failed, d.txtretry times:0"}));
    for (const char* location : {"b.txt", "c.txt", "d.txt"}) {
        EXPECT_EQ(requestsOf(std::string("/center/") + location + ".rar"), 1) << location;
        EXPECT_EQ(downloads[location]->thread, nullptr) << location;
    }
    EXPECT_EQ(downloads["e.txt"]->state, ArtifactDownloader::State::Waiting);
    EXPECT_EQ(requestsOf("/center/e.txt.rar"), 0);
    EXPECT_EQ(job().activeDownloads, 0);
    EXPECT_EQ(logged("Begin to install component "), Strings{});
    EXPECT_EQ(logged("batch copy registry files"), Strings{});
    EXPECT_TRUE(job().installed.empty());

    // The next run starts them anew (e where it waited) and completes.
    host->eventBus.events.clear();
    const Strings rest{"b", "c", "d", "e"};
    ASSERT_EQ(service->updateComponents(rest), rest);
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
    for (const char* location : {"b.txt", "c.txt", "d.txt"})
        EXPECT_EQ(requestsOf(std::string("/center/") + location + ".rar"), 2) << location;
    EXPECT_EQ(requestsOf("/center/e.txt.rar"), 1);
}

// "main" or a registry file that cannot be written fails the run with its cause, before the
// registry names the new version; once the obstacle is gone, the next run completes.
TEST_F(UpdateRun, AFailedWriteOfMainOrOfTheBatchCopyFailsTheRunAndTheNextRunCompletes) {
    // Each case breaks one of the two last writes, checks that neither file is in place, removes
    // the obstacle and runs again. Two cases use a simulated full disk, and two put a real
    // directory where the file should go.
    host->installUtility(zktest::unrarPath());
    serveCenter({{"bin/app", 1, "app"}},
                {{"app", "1.0.0.0", "Application", {"bin/app"}, "bin/app"}});
    const std::string registry = host->fileService->componentRegistry;
    const std::string main = host->root + "/main";
    struct Case {
        const char* name;
        // Decides by path whether a write fails. An empty function, as in the two directory cases,
        // lets all writes through.
        std::function<bool(const std::string&)> fault;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string cause;  // the start of the line that names it
    };
    auto nothing = [] {};
    for (const Case& c :
         {Case{"main: full disk",
               [](const std::string& p) {
                   // The test is on the path of the final file, while the error message names the
                   // temporary file beside it, ".main.tmp". The two are different names for one
                   // write.
                   return p.size() >= 5 && p.substr(p.size() - 5) == "/main";
               },
               nothing, nothing,
               "Cannot write main file " + main + ": cannot write " + host->root + "/.main.tmp"},
          Case{"main: a directory",
               {},
               [&] { zko::makeDirectory(main + "/sub"); },
               [&] { testhost::removeTree(main); },
               "Cannot write main file " + main + ": cannot replace " + main +
                   ": it is a directory"},
          Case{"batch copy: full disk",
               [registry](const std::string& p) { return p.rfind(registry + "/", 0) == 0; },
               nothing, nothing,
               "Cannot copy the registry files into " + registry + ": cannot write " + registry +
                   "/.app.1.0.0.0.component.tmp"},
          Case{"batch copy: a directory at the registry file",
               {},
               [&] { zko::makeDirectory(registry + "/app.1.0.0.0.component"); },
               [&] { testhost::removeTree(registry + "/app.1.0.0.0.component"); },
               "Cannot copy the registry files into " + registry + ": cannot replace " + registry +
                   "/app.1.0.0.0.component: it is a directory"}}) {
        SCOPED_TRACE(c.name);
        host->eventBus.events.clear();
        host->clearLog();
        c.arrange();
        ASSERT_TRUE(checkFindsUpdates());
        // Set only after the check, whose own writes are not meant to fail, and removed before the
        // results are looked at.
        zkplatform::setWriteFaultForTesting(c.fault);
        ASSERT_EQ(service->updateComponents({"app"}), Strings{"app"});
        ASSERT_TRUE(runUntilComponentEvent());
        zkplatform::setWriteFaultForTesting({});
        EXPECT_EQ(componentEvents(), kFailed);
        EXPECT_EQ(logged(c.cause).size(), 1u) << c.cause;
        // The registry never names a version whose "main" file is missing.
        EXPECT_FALSE(std::filesystem::is_regular_file(registry + "/app.1.0.0.0.component"));
        EXPECT_FALSE(std::filesystem::is_regular_file(main));
        // When the batch copy fails, the job does not go on to write "main" at all. The return
        // value in the log line differs from that of a successful copy.
        if (c.cause.rfind("Cannot copy", 0) == 0) {
            EXPECT_EQ(logged("batch copy registry files, res = 3,").size(), 1u);
            EXPECT_EQ(logged("write main com file "), Strings{});
        }
        // Nothing staged is left behind.
        for (const std::string& directory : {registry, host->root}) {
            for (const auto& entry : std::filesystem::directory_iterator(directory))
                EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                    << entry.path();
        }
        // The second run gets a new service, so it cannot profit from what the failed one had
        // already unpacked and kept in its job.
        destroyService();

        // The next run, once the obstacle is gone.
        c.undo();
        host->clearLog();
        ASSERT_TRUE(checkFindsUpdates());
        ASSERT_EQ(service->updateComponents({"app"}), Strings{"app"});
        ASSERT_TRUE(runUntilComponentEvent());
        EXPECT_EQ(componentEvents(), kSucceeded);
        EXPECT_TRUE(std::filesystem::is_regular_file(registry + "/app.1.0.0.0.component"));
        EXPECT_TRUE(std::filesystem::is_regular_file(main));
        destroyService();
        // The successful run left its files behind. They are removed, and the empty registry
        // directory is made again, so the next case starts with app not installed.
        testhost::removeTree(registry);
        testhost::removeTree(main);
        zko::makeDirectory(registry);
    }
}

// The disk fails the sync of the registry directory after the commit's renames: the run fails
// (code 4) saying that the new versions are installed but not yet durable. The next run of the
// same process first finishes that commit's journal (its markers go, so no later repair removes
// what the registry names) and then has nothing left to install.
TEST_F(UpdateRun, ACommitThatFailsAfterItsRenamesIsFinishedBeforeTheNextRun) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"bin/app", 1, "app"}},
                {{"app", "1.0.0.0", "Application", {"bin/app"}, "bin/app"}});
    const std::string registry = host->fileService->componentRegistry;
    auto markers = [this] {
        Strings out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(host->root)) {
            if (entry.path().filename() == ".zkupdate-incomplete")
                out.push_back(entry.path().string());
        }
        return out;
    };
    ASSERT_TRUE(checkFindsUpdates());
    zkplatform::setSyncFaultForTesting(
        [registry](const std::string& path) { return path == registry ? EIO : 0; });
    ASSERT_EQ(service->updateComponents({"app"}), Strings{"app"});
    ASSERT_TRUE(runUntilComponentEvent());
    zkplatform::setSyncFaultForTesting({});
    EXPECT_EQ(componentEvents(), kFailed);
    EXPECT_EQ(logged("Cannot complete the registry update: "),
              Strings{"Cannot complete the registry update: cannot sync the directory " + registry +
                      ": " + std::strerror(EIO) +
                      "; the new versions are installed, but not yet safe from a power cut (the "
                      "next run makes them so)"});
    EXPECT_TRUE(std::filesystem::is_regular_file(registry + "/app.1.0.0.0.component"));
    EXPECT_TRUE(std::filesystem::is_regular_file(host->root + "/main"));
    EXPECT_TRUE(zko::fileExists(work + "/.zkupdate.journal"));
    EXPECT_FALSE(markers().empty());
    destroyService();

    host->clearLog();
    service = zko::ref_ptr<UpdateService>(new UpdateService);
    service->checkForUpdates();
    ASSERT_TRUE(runLoopUntil([this] { return !host->eventBus.events.empty(); }));
    // The registry file, "main" and the mark of the store's clean-up that the commit owed.
    EXPECT_EQ(logged("Finished the registry update of an earlier run: "),
              Strings{"Finished the registry update of an earlier run: 3 files"});
    EXPECT_FALSE(zko::fileExists(work + "/.zkupdate.journal"));
    EXPECT_EQ(markers(), Strings{});
    EXPECT_EQ(service->updateComponents({"app"}), Strings{});
}

// The repair of an earlier run's registry update fails (a directory where a file of its journal
// goes): the run stops before anything is downloaded, naming the cause.
TEST_F(UpdateRun, ARepairThatFailsStopsTheRun) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"bin/app", 1, "app"}},
                {{"app", "1.0.0.0", "Application", {"bin/app"}, "bin/app"}});
    // A commit killed at its first rename leaves its journal (the crash seam counts the syncs
    // of the staged file (1) and of the journal (2), the journal's rename (3), the sync of its
    // directory (4) and the staged file's rename (5)).
    const std::string target = host->root + "/sub/f";
    ASSERT_TRUE(zko::makeDirectory(host->root + "/sub"));
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("ZK_CRASH_AT", "5", 1);
        zkplatform::FileTransaction transaction(work + "/.zkupdate.journal");
        transaction.stageContent(target, "f");
        transaction.commit();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(zko::fileExists(work + "/.zkupdate.journal"));
    ASSERT_TRUE(testhost::writeFile(target + "/in-the-way", ""));

    ASSERT_TRUE(checkFindsUpdates());
    EXPECT_EQ(service->updateComponents({"app"}), Strings{});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kFailed);
    const Strings lines = logged("Cannot finish the registry update of an earlier run: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("cannot rename "), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(std::strerror(EISDIR)), std::string::npos) << lines.back();
    EXPECT_EQ(requestsOf("/center/bin/app.rar"), 0);
    EXPECT_FALSE(zko::fileExists(host->root + "/main"));
}

TEST_F(UpdateRun, AnEntryFileOutsideTheComponentFailsTheRunBeforeAnyCopy) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"bin/app", 1, "app"}},
                {{"app", "1.0.0.0", "Application", {"bin/app"}, "bin/app"}});
    // A step up leaves the root after resolving; an absolute name, the root itself and a drive
    // letter are refused as written; a name inside the store that no artifact has would leave
    // "main" pointing at nothing.
    for (const char* outside : {"../../outside", "/outside", ".", "./C:x", "bin/none", "pp"}) {
        SCOPED_TRACE(outside);
        host->clearLog();
        host->eventBus.events.clear();
        // Each pass changes the check result, so it starts from a fresh check that holds the real
        // entry file.
        ASSERT_TRUE(checkFindsUpdates());
        // What the server said is kept in the check result: point the entry file elsewhere.
        controller().checkResult->findComponent("app")->entryFile = outside;
        ASSERT_EQ(service->updateComponents({"app"}), Strings{"app"});
        ASSERT_TRUE(runUntilComponentEvent());
        EXPECT_EQ(componentEvents(), kFailed);
        EXPECT_FALSE(zko::fileExists(host->root + "/main"));
        // It names no file of the component: refused before anything is copied.
        EXPECT_EQ(
            logged("Main component entry file names no file of "),
            Strings{"Main component entry file names no file of app: " + std::string(outside)});
        EXPECT_EQ(logged("Component app not updated: "),
                  Strings{"Component app not updated: its entry file \"" + std::string(outside) +
                          "\" names no file of the component"});
        // The download and the unpacking did take place; the refusal comes before the first file
        // is copied into the main store.
        EXPECT_EQ(logged("begin copy file:"), Strings{});
        EXPECT_EQ(logged("batch copy registry files"), Strings{});
        destroyService();
    }
}

TEST_F(UpdateRun, AnUnpackingFailureNamesItsCause) {
    struct Case {
        const char* name;
        std::function<void()> afterCheck;
        const char* cause;
    };
    const std::vector<Case> cases{
        {"no archive",
         [this] {
             Reply r;
             r.body = "this is no archive";
             server->setReply("/center/x.txt.rar", r);
         },
         "the extraction tool ended with exit code 6 (the archive cannot be opened or is not an "
         "archive)"},
        {"zero bytes", [this] { server->setReply("/center/x.txt.rar", Reply()); },
         "the extraction tool ended with exit code "},
        {"another entry name",
         [this] {
             Reply r;
             r.body = testhost::readFile(scratch->file("out") + "/other.txt.rar");
             server->setReply("/center/x.txt.rar", r);
         },
         "the archive holds no x.txt"},
        {"a tool that cannot be run",
         [this] {
             ASSERT_EQ(::unlink((host->root + "/tools/unrar").c_str()), 0);
             ASSERT_TRUE(testhost::writeFile(host->root + "/tools/unrar", "not a program"));
         },
         "/tools/unrar cannot be run (Permission denied)"},
        {"an entry that is a link",
         [this] {
             // The artifact's name is a link to another entry of the archive, which the tool
             // unpacks as a link: following it would install a file the registry never named.
             const std::string archive = scratch->file("link.rar");
             zkrar::RarWriter writer;
             ASSERT_TRUE(writer.create(archive) && writer.addData("other.txt", "o") &&
                         writer.addSymlink("x.txt", "other.txt") && writer.close())
                 << writer.error();
             Reply r;
             r.body = testhost::readFile(archive);
             server->setReply("/center/x.txt.rar", r);
         },
         "the archive's entry x.txt is not a regular file"},
        {"a file where the store should be",
         [this] {
             testhost::removeTree(host->root + "/alternate/components");
             ASSERT_TRUE(testhost::writeFile(host->root + "/alternate/components", "in the way"));
         },
         "cannot create the directory "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        host->installUtility(zktest::unrarPath());
        serveCenter(
            {{"x.txt", 1, "x"}, {"other.txt", 1, "o"}},
            {{"x", "1.0.0.0", "Data", {"x.txt"}}, {"other", "1.0.0.0", "Data", {"other.txt"}}});
        ASSERT_TRUE(checkFindsUpdates());
        c.afterCheck();
        ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
        ASSERT_TRUE(runUntilComponentEvent());
        EXPECT_EQ(componentEvents(), kFailed);
        const Strings lines = logged("Component x not updated: unpacking of x.txt failed: ");
        ASSERT_EQ(lines.size(), 1u) << host->logLines().size();
        EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
        EXPECT_EQ(logged("Unpacking of x.txt failed: ").size(), 1u);
        destroyService();
    }
}

// The installation's steps name why a component was not installed; nothing reaches "main".
TEST_F(UpdateRun, AFailedInstallationNamesItsCause) {
    const std::string store = "/components/";
    struct Case {
        const char* name;
        std::function<void()> afterCheck;
        const char* cause;
    };
    const std::vector<Case> cases{
        {"a failed copy into the store",
         [this, store] {
             // The path is taken when the case runs, because each case has a host with a new root.
             // The prefix covers the main store only, so unpacking into the alternate store still
             // works and the fault meets the copy.
             const std::string root = host->root + store;
             zkplatform::setWriteFaultForTesting(
                 [root](const std::string& p) { return p.rfind(root, 0) == 0; });
         },
         "cannot copy "},
        {"two artifacts of one location",
         [this] {
             // A second artifact with the same location, revision and address. It asks for nothing
             // new while downloading, and both would be copied to one file in the store.
             zko::Component* app = controller().checkResult->findComponent("app");
             zko::ref_ptr<zko::Artifact> twin(new zko::Artifact);
             twin->location = app->artifacts.at(0)->location;
             twin->revision = app->artifacts.at(0)->revision;
             twin->url = app->artifacts.at(0)->url;
             app->artifacts.push_back(twin);
         },
         "it has two artifacts of the location bin/app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        host->installUtility(zktest::unrarPath());
        serveCenter({{"bin/app", 1, "app"}},
                    {{"app", "1.0.0.0", "Application", {"bin/app"}, "bin/app"}});
        ASSERT_TRUE(checkFindsUpdates());
        c.afterCheck();
        ASSERT_EQ(service->updateComponents({"app"}), Strings{"app"});
        ASSERT_TRUE(runUntilComponentEvent());
        // Removed before the checks, so that a failing assertion leaves as little as possible
        // under the fault.
        zkplatform::setWriteFaultForTesting({});
        EXPECT_EQ(componentEvents(), kFailed);
        const Strings lines = logged("Component app not updated: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
        // The general line of the copy step appears once as well, next to the component's own line
        // with the cause.
        EXPECT_EQ(logged("Cannot copy the files of app: ").size(), 1u);
        EXPECT_EQ(logged("batch copy registry files"), Strings{});
        EXPECT_FALSE(zko::fileExists(host->root + "/main"));
        destroyService();
    }
}

// A component that is not installed takes an installed artifact of the same revision as it is.
TEST_F(UpdateRun, ANewComponentUsesAnInstalledArtifactOfEqualRevision) {
    installExample();
    serveCenter(
        {{"share/common/license.txt", 1, "a newer license of the same revision"},
         {"share/extra/notes.txt", 1, "notes"}},
        {{"extra", "1.0.0.0", "Data", {"share/common/license.txt", "share/extra/notes.txt"}}});
    ASSERT_TRUE(checkFindsUpdates());
    ASSERT_EQ(service->updateComponents({"extra"}), Strings{"extra"});
    ASSERT_TRUE(runUntilComponentEvent());
    EXPECT_EQ(componentEvents(), kSucceeded);
    EXPECT_EQ(requestsOf("/center/share/common/license.txt.rar"), 0);
    // The second artifact is not installed and is fetched as usual, which shows that the component
    // was not skipped as a whole.
    EXPECT_EQ(requestsOf("/center/share/extra/notes.txt.rar"), 1);
}

// Names that would leave the store or the base directory.
const char* const kHostileNames[] = {"../x", "/abs", "a/../../b"};

TEST_F(UpdateRun, AnUnsafeArtifactLocationFailsItsUnpacking) {
    host->installUtility(zktest::unrarPath());
    serveCenter({{"x.txt", 1, "x"}}, {{"x", "1.0.0.0", "Data", {"x.txt"}}});
    // The three forms are a step up at the start, an absolute path, and steps up that leave the
    // directory only after going down first. A test for a leading ".." would miss the last.
    for (const char* hostile : kHostileNames) {
        SCOPED_TRACE(hostile);
        host->clearLog();
        host->eventBus.events.clear();
        ASSERT_TRUE(checkFindsUpdates());
        // What the server said is kept in the check result; the archive is still the real one.
        controller().checkResult->findComponent("x")->artifacts.at(0)->location = hostile;
        ASSERT_EQ(service->updateComponents({"x"}), Strings{"x"});
        ASSERT_TRUE(runUntilComponentEvent());
        runLoopFor(50);
        EXPECT_EQ(componentEvents(), kFailed);
        // One line per attempt, and there is only one: the refusal is final and the name is not
        // tried again with another store number.
        EXPECT_EQ(logged("Unsafe artifact location "),
                  Strings{"Unsafe artifact location " + std::string(hostile)});
        EXPECT_EQ(logged("Warning!!! file extract artifact failed "),
                  Strings{"Warning!!! file extract artifact failed " + std::string(hostile)});
        EXPECT_EQ(logged("Artifact unpacked "), Strings{});
        EXPECT_EQ(logged("batch copy registry files"), Strings{});
        EXPECT_FALSE(zko::fileExists(host->root + "/main"));
        EXPECT_FALSE(zko::fileExists(host->root + "/x"));
        // The place that the absolute name would reach if it were taken as it stands.
        EXPECT_FALSE(zko::fileExists("/abs"));
        destroyService();
    }
}

// Here the hostile name is in the directory of an installed artifact and not in what the server
// sent. It is met when the application's files are collected from where they are installed.
TEST_F(UpdateRun, AnUnsafeArtifactDirectoryFailsTheCopyOfItsApplication) {
    installExample();
    setCenter(g_www->nginx->url("/v2/center"));
    for (const char* hostile : kHostileNames) {
        SCOPED_TRACE(hostile);
        host->clearLog();
        host->eventBus.events.clear();
        // The installed readme is as new as the server's: the run uses it where it is.
        zko::Artifact* readme = host->componentRegistry.getArtifact("share/zkapp/readme.txt");
        ASSERT_NE(readme, nullptr);
        // The registry object is changed in memory and keeps the change, so each pass simply
        // overwrites the directory of the one before.
        readme->directory = hostile;
        ASSERT_TRUE(checkFindsUpdates());
        ASSERT_EQ(service->updateComponents({"zkapp"}), Strings{"zkapp"});
        ASSERT_TRUE(runUntilComponentEvent());
        runLoopFor(50);
        EXPECT_EQ(componentEvents(), kFailed);
        // The line gives the directory and the location separately, with a blank between them, as
        // the two values were recorded.
        EXPECT_EQ(
            logged("Unsafe artifact path "),
            Strings{"Unsafe artifact path " + std::string(hostile) + " share/zkapp/readme.txt"});
        // The copy stopped before its end, and neither the registry nor "main" was reached.
        EXPECT_EQ(logged("Finish copying artifacts "), Strings{});
        EXPECT_EQ(logged("Component failed to update "),
                  Strings{"Component failed to update zkapp"});
        EXPECT_EQ(logged("batch copy registry files"), Strings{});
        EXPECT_EQ(logged("write main com file "), Strings{});
        EXPECT_FALSE(zko::fileExists(host->root + "/main"));
        destroyService();
    }
}

}  // namespace
