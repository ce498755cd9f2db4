// The update check end to end: a real UpdateService in the test process with the recording host,
// update centers published by the real zkpublish from the example source trees and served by
// Debian's nginx on loopback, the misbehaving test server for what goes wrong, and the real
// extraction tool as the "unrar" of the installed "utility" component. The toolkit's event loop
// runs as a host's would: it dispatches the download threads' completion events and reports the
// ends of the extraction children.
//
// Log lines are compared whole and in order, after the statement prefix: the check's own lines
// and those of the metadata reader it calls. Only the process id in "extractFile result:" is
// replaced by "<pid>".

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "check/stale_registries.h"
#include "check/uc_download_thread.h"
#include "metadata/artifact_catalog.h"
#include "metadata/remote_component_set.h"
#include "platform/file_io.h"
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
#include "zko/event.h"
#include "zko/files.h"
#include "zko/thread_helper.h"
#include "zko/version.h"

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using httptest::Behaviour;
using httptest::MisbehavingServer;
using httptest::Reply;

const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

using testhost::processGone;
using testhost::runLoopFor;
using testhost::runLoopUntil;

// Keeps the loop running for a while, for tests that show that nothing more happens.
int elapsedMs(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int executeWindowCount() {
    int count = 0;
    zkplatform::EnumWindows(
        [](zkplatform::HWND, zkplatform::LPARAM parameter) -> zkplatform::BOOL {
            ++*reinterpret_cast<int*>(parameter);
            return 1;
        },
        reinterpret_cast<zkplatform::LPARAM>(&count));
    return count;
}

// An update center's archives below its base URL.
const char kSv[] = "/simpleversion.rar";
const char kReg[] = "/registry.rar";

// The update centers of the whole suite, published once and served by one nginx:
//   /v2/center          the example v2 (zkapp and docs newer than the installation)
//   /v1/center          the example v1 (matches the installation)
//   /corrupt-sv/center  a version-list archive that is no archive
//   /corrupt-reg/center the v2 version list and a registry archive that is no archive
//   /no-sv/center       a version-list archive without "simpleversion"
//   /no-reg/center      the v2 version list and a registry archive without "registry"
struct Centers {
    std::string www;
    std::string v2SimpleVersion;  // the bytes of v2's version-list archive
    std::unique_ptr<httptest::NginxServer> nginx;
    std::string error;
};
Centers* g_centers = nullptr;

// A valid archive that holds only "readme.txt".
bool archiveWithout(const std::string& path) {
    zkrar::RarWriter writer;
    return writer.create(path) && writer.addData("readme.txt", "nothing else here\n") &&
           writer.close();
}

std::string publish(const std::string& source, const std::string& output,
                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {zktest::zkpublishPath(), "--file",
                                     "unrar=" + zktest::unrarPath()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(source);
    argv.push_back(output);
    zktest::ProcessResult r = zktest::runProcess(argv);
    return r.exitCode == 0 ? std::string() : "zkpublish " + source + ": " + r.out + r.err;
}

class CheckSequence : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_centers = new Centers;
        Centers& c = *g_centers;
        c.www = httptest::makeTempDirectory("zk-check-www-");
        if (c.www.empty()) {
            c.error = "no temporary directory";
            return;
        }
        const std::string examples = std::string(ZK_SOURCE_DIR) + "/examples/center/";
        c.error = publish(examples + "v2", c.www + "/v2/center");
        if (c.error.empty())
            c.error = publish(examples + "v1", c.www + "/v1/center");
        if (c.error.empty())
            c.error = publish(
                examples + "v2", c.www + "/signed/center",
                {"--sign", std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key"});
        if (!c.error.empty())
            return;
        c.v2SimpleVersion = testhost::readFile(c.www + "/v2/center" + kSv);
        testhost::writeFile(c.www + "/corrupt-sv/center" + kSv, "this is not an archive\n");
        testhost::writeFile(c.www + "/corrupt-reg/center" + kSv, c.v2SimpleVersion);
        testhost::writeFile(c.www + "/corrupt-reg/center" + kReg,
                            "this is not an archive either\n");
        // Real archives without the entry the check reads.
        zko::makeDirectory(c.www + "/no-sv/center");
        zko::makeDirectory(c.www + "/no-reg/center");
        if (!archiveWithout(c.www + "/no-sv/center" + kSv) ||
            !archiveWithout(c.www + "/no-reg/center" + kReg)) {
            c.error = "cannot write the archives without entries";
            return;
        }
        testhost::writeFile(c.www + "/no-reg/center" + kSv, c.v2SimpleVersion);
        if (::symlink((c.www + "/v2").c_str(), (c.www + "/mirror").c_str()) != 0) {
            c.error = "cannot link the mirror";
            return;
        }
        c.nginx = std::make_unique<httptest::NginxServer>(c.www);
        if (!c.nginx->started())
            c.error = "nginx: " + c.nginx->error();
    }
    static void TearDownTestSuite() {
        if (g_centers) {
            g_centers->nginx.reset();
            httptest::removeTree(g_centers->www);
        }
        delete g_centers;
        g_centers = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(g_centers, nullptr);
        ASSERT_TRUE(g_centers->error.empty()) << g_centers->error;
        host = std::make_unique<testhost::TestHost>();
        work = host->fileService->working;
        // The example installation: utility, zkapp and docs at 1.0.0.0; the tool is the
        // utility's "unrar" in components/0.
        std::vector<std::string> rejected;
        host->componentRegistry.loadDirectory(
            std::string(ZK_SOURCE_DIR) + "/examples/install/registry", &rejected);
        ASSERT_TRUE(rejected.empty());
        ASSERT_EQ(host->componentRegistry.components().size(), 3u);
        tool = host->root + "/components/0/unrar";
        service = zko::ref_ptr<UpdateService>(new UpdateService);
    }

    void TearDown() override {
        destroyService();
        host.reset();
    }

    // Destroys the service (the events it is the source of go first).
    void destroyService() {
        if (host)
            host->eventBus.events.clear();
        service.reset();
    }

    // The installation's "unrar" becomes a link to `executable`.
    void installTool(const std::string& executable) {
        zko::makeDirectory(host->root + "/components/0");
        ASSERT_EQ(::symlink(executable.c_str(), tool.c_str()), 0);
    }
    void installRealTool() { installTool(zktest::unrarPath()); }
    // A tool that takes `seconds` and then succeeds (exit code 0), extracting nothing. The shell
    // becomes sleep, so the terminate signal reaches the only process there is.
    void installSlowTool(int seconds) {
        scratch = std::make_unique<testhost::TempDir>();
        const std::string script = scratch->file("slow-unrar");
        ASSERT_TRUE(
            testhost::writeFile(script, "#!/bin/sh\nexec sleep " + std::to_string(seconds) + "\n"));
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        installTool(script);
    }

    void setServers(const std::vector<std::string>& bases) {
        host->netInfo->centers.clear();
        for (const auto& base : bases)
            host->netInfo->centers.push_back(
                {wxString::FromUTF8(base + kSv), wxString::FromUTF8(base + kReg)});
    }

    static std::string nginx(const std::string& center) {
        return g_centers->nginx->url("/" + center + "/center");
    }
    static int nginxRequests(const std::string& path) {
        return g_centers->nginx->requestsFor(path);
    }

    UpdateController& controller() { return *service->controller; }
    bool runUntilNotified(int timeoutMs = 20000) {
        return runLoopUntil([this] { return !host->eventBus.events.empty(); }, timeoutMs);
    }

    // The log messages, with the process id of the extraction line replaced by "<pid>". Every
    // line of a kind that has a fixed level is also checked to be written at that level.
    static constexpr const char* kNoTrustedKey =
        "Warning!!! No trusted key (resource \"trusted.pub\" of \"updateservice\"): the update "
        "center's files are not verified";

    Strings log() const {
        Strings out;
        const std::string marker = "extractFile result:";
        for (const std::string& line : host->logLines()) {
            int level = 0;
            std::string m;
            if (!testhost::parseLogLine(line, &level, &m)) {
                ADD_FAILURE() << "malformed log line: " << line;
                continue;
            }
            expectLevel(level, m);
            // These hosts trust no key: every check starts with that warning, which
            // NoTrustedKeyIsOneWarningPerCheck looks at; the sequences here follow it.
            if (m == kNoTrustedKey)
                continue;
            if (m.compare(0, marker.size(), marker) == 0) {
                size_t end = marker.size();
                while (end < m.size() && m[end] >= '0' && m[end] <= '9')
                    ++end;
                m = marker + "<pid>" + m.substr(end);
            }
            out.push_back(m);
        }
        return out;
    }

    // The levels of the lines a check writes, by how their messages start; the first match
    // counts.
    static void expectLevel(int level, const std::string& message) {
        static const struct {
            const char* start;
            int level;
        } kLevels[] = {
            // downloads
            {"Cannot connect to ", 5},
            {"DownloadThread ", 5},
            {"Failed to run thread for url ", 5},
            {"Download simpleversion from update center ", 5},
            {"Download registry from update center ", 5},
            {"Cannot download simpleversion from update center  ", 5},
            {"Cannot download registry from update center ", 5},
            {"Warning!!! No trusted key ", 5},
            // extraction
            {"Warning!!! Utility component does not contain a extractor tool !", 7},
            {"extractFile result:", 7},
            {"extract simpleversion OK ", 5},
            {"extract registry OK ", 5},
            {"Cannot extract simpleversion ", 5},
            {"Cannot extract registry ", 5},
            // reading the lists
            {"Try to open SimpleVersion file ", 5},
            {"SimpleVersionFile ", 5},
            {"Local size of components is ", 7},
            {"Local id is ", 7},
            {"Local version is ", 7},
            {"Load remote registry from ", 7},
            {"Try to open registry ", 5},
            {"Warning!!! Component file ", 7},
            {"Found Remote component ", 5},
        };
        for (const auto& kind : kLevels) {
            if (message.compare(0, std::strlen(kind.start), kind.start) == 0) {
                EXPECT_EQ(level, kind.level) << message;
                return;
            }
        }
    }

    // ---- the lines of the stages ----
    std::string extractLine(const std::string& archive) const {
        return "extractFile result:<pid>\"" + tool + "\" x -o+ \"" + work + "/" + archive +
               "\" \"" + work + "\\";
    }
    // Version list downloaded, extracted and read.
    Strings versionListRead(const std::string& base) const {
        const std::string url = base + kSv;
        return {"Download simpleversion from update center " + url, extractLine("0.rar"),
                "extract simpleversion OK , downloaded from update center " + url,
                "Try to open SimpleVersion file " + work + "/simpleversion"};
    }
    // ... and found newer than the installation (v2: docs is the first difference).
    Strings versionListNewer(const std::string& base) const {
        Strings lines = versionListRead(base);
        lines.push_back("Local version is 1.0.0.0, but remote is 1.0.1.0");
        return lines;
    }
    // The v2 registry downloaded, extracted and loaded.
    Strings registryLoaded(const std::string& base) const {
        const std::string url = base + kReg;
        return {"Download registry from update center " + url,
                extractLine("1.rar"),
                "extract registry OK  ,downloaded from update center " + url,
                "Load remote registry from " + url,
                "Try to open registry " + work + "/registry, url = " + url,
                "Found Remote component Type = Data, ComID = docs, Version = 1.0.1.0, Name = "
                "Documentation, ReleaseType = Any, OSType = Any, Status = Normal",
                "Found Remote component Type = Data, ComID = utility, Version = 1.0.0.0, Name = "
                "Utilities, ReleaseType = Any, OSType = Any, Status = Normal",
                "Found Remote component Type = Application, ComID = zkapp, Version = 1.1.0.0, "
                "Name = ZK Application, ReleaseType = Release, OSType = Any, Status = Normal"};
    }
    static Strings join(std::initializer_list<Strings> parts) {
        Strings out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    void expectUpdatesFound() {
        EXPECT_TRUE(controller().checkCompleted);
        EXPECT_TRUE(controller().updatesAvailable);
        EXPECT_TRUE(service->isCheckCompleted());
        EXPECT_EQ(controller().failures, 0);
        EXPECT_FALSE(controller().download);
        EXPECT_EQ(controller().extraction, nullptr);
        ASSERT_TRUE(controller().checkResult);
        const RemoteComponentSet& result = *controller().checkResult;
        EXPECT_EQ(result.kind, RemoteComponentSet::Kind::Registry);
        ASSERT_NE(result.findComponent("zkapp"), nullptr);
        EXPECT_EQ(result.findComponent("zkapp")->version, zko::Version(1, 1, 0, 0));
        ASSERT_NE(result.findComponent("docs"), nullptr);
        EXPECT_EQ(result.findComponent("docs")->version, zko::Version(1, 0, 1, 0));
        EXPECT_EQ(result.components.size(), 3u);
    }

    std::unique_ptr<testhost::TestHost> host;
    std::unique_ptr<testhost::TempDir> scratch;
    zko::ref_ptr<UpdateService> service;
    std::string work;
    std::string tool;
};

const Strings kFinished{"notify category=4 code=4"};
const Strings kFailed{"notify category=4 code=5"};
const Strings kFailedEverywhere{"notify category=4 code=5", "component code=3"};

TEST_F(CheckSequence, FindsTheNewerComponentsAndASecondCheckDownloadsNothing) {
    installRealTool();
    const std::string base = nginx("v2");
    setServers({base});
    const int svBefore = nginxRequests("/v2/center" + std::string(kSv));
    const int regBefore = nginxRequests("/v2/center" + std::string(kReg));

    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);  // nothing more follows
    EXPECT_EQ(host->eventSummary(), kFinished);
    EXPECT_EQ(log(), join({versionListNewer(base), registryLoaded(base)}));
    expectUpdatesFound();
    EXPECT_EQ(controller().serverIndex, 0);
    EXPECT_EQ(nginxRequests("/v2/center" + std::string(kSv)), svBefore + 1);
    EXPECT_EQ(nginxRequests("/v2/center" + std::string(kReg)), regBefore + 1);
    // The extracted files are next to their archives.
    EXPECT_TRUE(zko::fileExists(work + "/0.rar"));
    EXPECT_TRUE(zko::fileExists(work + "/1.rar"));
    EXPECT_TRUE(zko::fileExists(work + "/simpleversion"));
    EXPECT_TRUE(zko::fileExists(work + "/registry/zkapp.component"));

    // A completed check is not repeated.
    host->clearLog();
    EXPECT_TRUE(service->checkForUpdates());
    EXPECT_FALSE(controller().download);
    runLoopFor(300);
    EXPECT_EQ(log(), Strings{});
    EXPECT_EQ(host->eventSummary(), kFinished);
    EXPECT_EQ(nginxRequests("/v2/center" + std::string(kSv)), svBefore + 1);
    EXPECT_EQ(nginxRequests("/v2/center" + std::string(kReg)), regBefore + 1);
}

// A host that trusts no key: each check that starts says so once, then runs as before.
TEST_F(CheckSequence, NoTrustedKeyIsOneWarningPerCheck) {
    installRealTool();
    const uint16_t refusedPort = httptest::freeLoopbackPort();
    ASSERT_NE(refusedPort, 0);
    setServers({"http://127.0.0.1:" + std::to_string(refusedPort) + "/center"});
    for (size_t check = 1; check <= 2; ++check) {
        EXPECT_FALSE(service->checkForUpdates());
        ASSERT_TRUE(runUntilNotified());
        runLoopFor(100);
        size_t warnings = 0;
        for (const std::string& m : host->logMessagesAt(5))
            warnings += m == kNoTrustedKey;
        EXPECT_EQ(warnings, check);
    }
}

// A serial memory that cannot be written refuses the version list: unwritten, a later check
// would take an older center for new.
TEST_F(CheckSequence, ASerialMemoryThatCannotBeWrittenRefusesTheVersionList) {
    installRealTool();
    auto& resources = host->resourceRegistry.resourcesOf("updateservice");
    resources.directory = host->root + "/resources/updateservice";
    ASSERT_TRUE(testhost::writeFile(
        resources.directory + "/trusted.pub",
        testhost::readFile(std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.pub")));
    const std::string base = nginx("signed");
    setServers({base});
    const std::string memory = work + "/trusted.serials";
    zkplatform::setWriteFaultForTesting(
        [memory](const std::string& destination) { return destination == memory; });
    EXPECT_FALSE(service->checkForUpdates());
    const bool notified = runUntilNotified();
    zkplatform::setWriteFaultForTesting({});
    ASSERT_TRUE(notified);
    EXPECT_NE(host->eventSummary(), kFinished);
    const std::vector<std::string> lines = host->logMessagesAt(5);
    const std::string refused = "Refused simpleversion from update center " + base + kSv +
                                ": the serial memory " + memory + " cannot be written: ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
        return m.rfind(refused, 0) == 0;
    })) << ::testing::PrintToString(lines);
    EXPECT_FALSE(zko::fileExists(memory));

    // Written, the same center is accepted.
    host->clearLog();
    host->eventBus.events.clear();
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    EXPECT_EQ(host->eventSummary(), kFinished);
    EXPECT_TRUE(zko::fileExists(memory));
}

TEST_F(CheckSequence, EverythingUpToDateDownloadsNoRegistry) {
    installRealTool();
    const std::string base = nginx("v1");
    setServers({base});
    const int regBefore = nginxRequests("/v1/center" + std::string(kReg));

    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFinished);
    EXPECT_EQ(log(), versionListRead(base));
    EXPECT_TRUE(controller().checkCompleted);
    EXPECT_FALSE(controller().updatesAvailable);
    EXPECT_EQ(controller().failures, 0);
    ASSERT_TRUE(controller().checkResult);
    EXPECT_EQ(controller().checkResult->kind, RemoteComponentSet::Kind::VersionList);
    EXPECT_EQ(controller().checkResult->versions.size(), 3u);
    EXPECT_EQ(controller().checkResult->versions.at("zkapp"), zko::Version(1, 0, 0, 0));
    EXPECT_EQ(nginxRequests("/v1/center" + std::string(kReg)), regBefore);
    EXPECT_FALSE(zko::fileExists(work + "/1.rar"));
    // Nothing to update.
    EXPECT_EQ(service->updateComponents({"zkapp"}), Strings{});

    EXPECT_TRUE(service->checkForUpdates());
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFinished);
}

TEST_F(CheckSequence, ThreeFailingServersAreEachTriedOnceAndTheNextCheckStartsAtTheFirst) {
    installRealTool();
    MisbehavingServer bad;
    ASSERT_TRUE(bad.started());
    bad.setReply("/missing/center" + std::string(kSv), Behaviour::NotFound);
    Reply cut;
    cut.behaviour = Behaviour::CutShort;
    cut.body = g_centers->v2SimpleVersion;
    cut.cutAfter = cut.body.size() / 2;
    bad.setReply("/cut/center" + std::string(kSv), cut);
    const uint16_t refusedPort = httptest::freeLoopbackPort();
    ASSERT_NE(refusedPort, 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort) + "/center";
    const std::string missing = bad.url("/missing/center");
    const std::string cutShort = bad.url("/cut/center");
    setServers({refused, missing, cutShort});

    // Each failure is followed by its cause.
    const Strings oneRound{
        "Cannot connect to " + refused + kSv,
        "Download of " + refused + kSv + " failed: connection refused by 127.0.0.1 port " +
            std::to_string(refusedPort),
        "Cannot download simpleversion from update center  " + refused + kSv + " !",
        "Cannot connect to " + missing + kSv,
        "Download of " + missing + kSv + " failed: HTTP status 404 Not Found",
        "Cannot download simpleversion from update center  " + missing + kSv + " !",
        "Download of " + cutShort + kSv + " failed: the body was cut short after " +
            std::to_string(cut.cutAfter) + " of " + std::to_string(cut.body.size()) + " bytes",
        "Cannot download simpleversion from update center  " + cutShort + kSv + " !",
    };

    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFailedEverywhere);
    EXPECT_EQ(log(), oneRound);
    EXPECT_EQ(bad.requests().size(), 2u);
    EXPECT_EQ(controller().failures, 0);
    EXPECT_EQ(controller().serverIndex, 2);
    EXPECT_FALSE(controller().checkCompleted);
    EXPECT_FALSE(controller().download);
    // The cut-short archive is left as it came.
    EXPECT_EQ(testhost::readFile(work + "/0.rar").size(), cut.cutAfter);

    // A new check goes through the list again from the first server.
    host->eventBus.events.clear();
    host->clearLog();
    EXPECT_FALSE(service->checkForUpdates());
    EXPECT_EQ(controller().serverIndex, 0);
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFailedEverywhere);
    EXPECT_EQ(log(), oneRound);
    EXPECT_EQ(bad.requests().size(), 4u);
}

// An endless archive fails its stage at the cap, with a cause line naming the cap before the usual
// one.
TEST_F(CheckSequence, AnEndlessArchiveFailsThatServerAtTheCap) {
    installRealTool();
    MisbehavingServer endless;
    ASSERT_TRUE(endless.started());
    endless.setReply("/center" + std::string(kSv), Reply{Behaviour::Endless, "", 0, "", 0});
    const std::string url = endless.url("/center") + kSv;
    setServers({endless.url("/center")});
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    EXPECT_EQ(host->eventSummary(), kFailedEverywhere);
    EXPECT_EQ(
        log(),
        (Strings{"Download of " + url + " failed: the body is longer than the limit of " +
                     std::to_string(UCDownloadThread::kMaxSimpleVersionArchiveBytes) + " bytes",
                 "Cannot download simpleversion from update center  " + url + " !"}));
    EXPECT_LE(testhost::readFile(work + "/0.rar").size(),
              static_cast<size_t>(UCDownloadThread::kMaxSimpleVersionArchiveBytes));
}

// A registry that names nothing to download (its artifact list missing, or refused by a limit)
// fails that server like any other registry fault, and the log says why.
struct UnusableRegistry {
    const char* name;
    bool withList;  // the archive holds an artifact list over the size limit; else none at all
};

void PrintTo(const UnusableRegistry& c, std::ostream* out) {
    *out << c.name;
}

class ArtifactList : public CheckSequence,
                     public ::testing::WithParamInterface<UnusableRegistry> {};

TEST_P(ArtifactList, ThatIsUnusableFailsThatServer) {
    installRealTool();
    scratch = std::make_unique<testhost::TempDir>();
    const std::string archive = scratch->file("registry.rar");
    {
        zkrar::RarWriter writer;
        ASSERT_TRUE(writer.create(archive));
        ASSERT_TRUE(writer.addData("registry/zkapp.component",
                                   "<Component ID=\"zkapp\" Version=\"1.1.0.0\"/>\n"));
        if (GetParam().withList) {
            const std::string big(kMaxArtifactListBytes + 1, ' ');
            ASSERT_TRUE(writer.addData("registry/artifacts.artifactlist", big));
        }
        ASSERT_TRUE(writer.close()) << writer.error();
    }
    MisbehavingServer first;
    ASSERT_TRUE(first.started());
    first.setReply("/center" + std::string(kSv),
                   Reply{Behaviour::Serve, g_centers->v2SimpleVersion, 0, "", 0});
    first.setReply("/center" + std::string(kReg),
                   Reply{Behaviour::Serve, testhost::readFile(archive), 0, "", 0});
    const std::string firstBase = first.url("/center");
    const std::string second = nginx("v2");
    setServers({firstBase, second});

    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified(60000));
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFinished);
    const std::string url = firstBase + kReg;
    const std::string list = work + "/registry/artifacts.artifactlist";
    Strings refused{"Download registry from update center " + url, extractLine("1.rar"),
                    "extract registry OK  ,downloaded from update center " + url,
                    "Load remote registry from " + url,
                    "Try to open registry " + work + "/registry, url = " + url};
    if (GetParam().withList) {
        refused.push_back(list + " is larger than the limit of " +
                          std::to_string(kMaxArtifactListBytes) + " bytes");
        refused.push_back("Artifact list " + list + " cannot be read");
    } else {
        refused.push_back("Registry " + work + "/registry has no artifact list");
    }
    EXPECT_EQ(log(), join({versionListNewer(firstBase), refused, versionListNewer(second),
                           registryLoaded(second)}));
    expectUpdatesFound();
    EXPECT_EQ(controller().serverIndex, 1);
    const Strings main = host->logMessagesAt(5);
    EXPECT_NE(std::find(main.begin(), main.end(), refused.back()), main.end());
}

INSTANTIATE_TEST_SUITE_P(Registries, ArtifactList,
                         ::testing::Values(UnusableRegistry{"OverTheSizeLimit", true},
                                           UnusableRegistry{"Missing", false}),
                         [](const ::testing::TestParamInfo<UnusableRegistry>& p) {
                             return p.param.name;
                         });

// The first server hands out a good version list and then fails its registry; the second server
// (nginx) is used from its version list onwards.
struct RegistryFailure {
    const char* name;
    Behaviour behaviour;
    bool connects;      // the stream opens (the failure comes with the body)
    const char* cause;  // the line after "Download of <url> failed: "
};

class RegistryFailover : public CheckSequence,
                         public ::testing::WithParamInterface<RegistryFailure> {};

TEST_P(RegistryFailover, TheSecondServerIsUsedFromItsVersionListOn) {
    const RegistryFailure& failure = GetParam();
    installRealTool();
    MisbehavingServer first;
    ASSERT_TRUE(first.started());
    Reply versionList;
    versionList.body = g_centers->v2SimpleVersion;
    first.setReply("/center" + std::string(kSv), versionList);
    Reply registry;
    registry.behaviour = failure.behaviour;
    registry.body = testhost::readFile(g_centers->www + "/v2/center" + kReg);
    registry.cutAfter = 100;
    // A redirect leads back to itself, until the bound of redirects is passed.
    registry.location =
        failure.behaviour == Behaviour::Redirect ? first.url("/center") + kReg : nginx("v2") + kReg;
    first.setReply("/center" + std::string(kReg), registry);
    const std::string firstBase = first.url("/center");
    const std::string secondBase = nginx("v2");
    setServers({firstBase, secondBase});

    Strings failed;
    if (!failure.connects)
        failed.push_back("Cannot connect to " + firstBase + kReg);
    std::string cause = failure.cause;
    if (failure.behaviour == Behaviour::CutShort)
        cause += std::to_string(registry.body.size()) + " bytes";
    failed.push_back("Download of " + firstBase + kReg + " failed: " + cause);
    failed.push_back("Cannot download registry from update center " + firstBase + kReg + " !");

    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFinished);
    EXPECT_EQ(log(), join({versionListNewer(firstBase), failed, versionListNewer(secondBase),
                           registryLoaded(secondBase)}));
    expectUpdatesFound();
    EXPECT_EQ(controller().serverIndex, 1);
    // The artifacts are to be fetched from the server whose registry was loaded.
    const zko::Component* zkapp = controller().checkResult->findComponent("zkapp");
    ASSERT_FALSE(zkapp->artifacts.empty());
    EXPECT_EQ(zkapp->artifacts.front()->url.ToStdString().rfind(secondBase, 0), 0u)
        << zkapp->artifacts.front()->url;
    EXPECT_EQ(first.requests().size(), failure.behaviour == Behaviour::Redirect ? 7u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Failures, RegistryFailover,
                         ::testing::Values(RegistryFailure{"NotFound", Behaviour::NotFound, false,
                                                           "HTTP status 404 Not Found"},
                                           RegistryFailure{"Redirect", Behaviour::Redirect, false,
                                                           "more than 5 redirects"},
                                           RegistryFailure{"CutShort", Behaviour::CutShort, true,
                                                           "the body was cut short after 100 of "},
                                           RegistryFailure{"Reset", Behaviour::Reset, true,
                                                           "reading the body failed (Connection "
                                                           "reset by peer)"}),
                         [](const ::testing::TestParamInfo<RegistryFailure>& p) {
                             return p.param.name;
                         });

// A server that stops answering is given up after the download timeout that the service's
// resource file sets, and the next server is used.
TEST_F(CheckSequence, AStalledServerIsGivenUpAfterTheTimeout) {
    installRealTool();
    auto& resources = host->resourceRegistry.resourcesOf("updateservice");
    resources.directory = host->root + "/resources/updateservice";
    ASSERT_TRUE(testhost::writeFile(resources.directory + "/network.ini", "DownloadTimeout=1\n"));
    MisbehavingServer stalled;
    ASSERT_TRUE(stalled.started());
    Reply stall;
    stall.behaviour = Behaviour::Stall;
    stall.body = g_centers->v2SimpleVersion;
    stall.cutAfter = stall.body.size() / 2;
    stalled.setReply("/center" + std::string(kSv), stall);
    const std::string first = stalled.url("/center");
    const std::string second = nginx("v2");
    setServers({first, second});

    const auto start = Clock::now();
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    EXPECT_GE(elapsedMs(start), 900);
    EXPECT_EQ(host->eventSummary(), kFinished);
    EXPECT_EQ(
        log(),
        join({{"Download of " + first + kSv + " failed: no data within 1 s while reading the body",
               "Cannot download simpleversion from update center  " + first + kSv + " !"},
              versionListNewer(second),
              registryLoaded(second)}));
    expectUpdatesFound();
}

// The tool fails (exit code not 0) on a corrupt archive: that server counts as failed and the
// next one is tried from its version list.
TEST_F(CheckSequence, AnArchiveTheToolCannotExtractFailsThatServer) {
    installRealTool();
    const std::string badList = nginx("corrupt-sv");
    const std::string badRegistry = nginx("corrupt-reg");
    const std::string good = nginx("v2");
    setServers({badList, badRegistry, good});

    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFinished);
    const Strings expected = join({
        {"Download simpleversion from update center " + badList + kSv, extractLine("0.rar"),
         "Cannot extract simpleversion ,  downloaded from update center " + badList + kSv + " !",
         // The cause follows: how the tool ended and what it said.
         "Extraction of simpleversion failed: the extraction tool ended with exit code 6 (the "
         "archive cannot be opened or is not an archive): unrar: " +
             work + "/0.rar: cannot open: Unrecognized archive format"},
        versionListNewer(badRegistry),
        {"Download registry from update center " + badRegistry + kReg, extractLine("1.rar"),
         "Cannot extract registry ,  downloaded from update center " + badRegistry + kReg + " !",
         "Extraction of registry failed: the extraction tool ended with exit code 6 (the archive "
         "cannot be opened or is not an archive): unrar: " +
             work + "/1.rar: cannot open: Unrecognized archive format"},
        versionListNewer(good),
        registryLoaded(good),
    });
    EXPECT_EQ(log(), expected);
    expectUpdatesFound();
    EXPECT_EQ(controller().serverIndex, 2);
}

TEST_F(CheckSequence, ARefusingConfigInfoStopsTheCheckSilently) {
    installRealTool();
    setServers({nginx("v2")});
    host->configInfo->updateCheckEnabled = false;
    EXPECT_FALSE(service->checkForUpdates());
    runLoopFor(200);
    EXPECT_EQ(log(), Strings{});
    EXPECT_EQ(host->eventSummary(), Strings{});
    EXPECT_FALSE(controller().checkCompleted);
    EXPECT_FALSE(controller().download);
}

// Start conditions that are not met: one check-failed notification, no component event, no
// download.
enum class Unmet {
    NoUtilityComponent,
    NoUnrarFile,
    FileServiceBlocks,
    NoFileService,
    EmptyServerList,
    NoNetInfo
};

struct StartCondition {
    const char* name;
    Unmet unmet;
    Strings log;
};

class StartConditions : public CheckSequence, public ::testing::WithParamInterface<StartCondition> {
protected:
    void arrange(Unmet unmet) {
        if (unmet != Unmet::NoUnrarFile)
            installRealTool();
        switch (unmet) {
            case Unmet::NoUtilityComponent: {
                zko::ComponentList kept;
                for (const auto& c : host->componentRegistry.components())
                    if (c->id != "utility")
                        kept.push_back(c);
                host->componentRegistry.clear();
                for (const auto& c : kept)
                    host->componentRegistry.add(c.get());
                break;
            }
            case Unmet::NoUnrarFile:
                break;
            case Unmet::FileServiceBlocks:
                host->fileService->updateCheckBlocked = true;
                break;
            case Unmet::NoFileService:
                host->setFileServiceRegistered(false);
                break;
            case Unmet::EmptyServerList:
                setServers({});
                break;
            case Unmet::NoNetInfo:
                host->setInfoServiceRegistered("NetInfo", false);
                break;
        }
    }
};

TEST_P(StartConditions, TheCheckFailsAtOnce) {
    MisbehavingServer server;
    ASSERT_TRUE(server.started());
    setServers({server.url("/center")});
    arrange(GetParam().unmet);
    const int before = controller().serverIndex;

    EXPECT_FALSE(service->checkForUpdates());
    EXPECT_FALSE(controller().download);
    runLoopFor(300);
    Strings expected = GetParam().log;
    for (std::string& line : expected) {
        const size_t at = line.find("<root>");
        if (at != std::string::npos)
            line.replace(at, 6, host->root);
    }
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(host->eventSummary(), kFailed);
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_EQ(controller().serverIndex, before);
    EXPECT_EQ(controller().failures, 0);
    EXPECT_FALSE(controller().checkCompleted);
}

INSTANTIATE_TEST_SUITE_P(
    Unmet, StartConditions,
    ::testing::Values(
        StartCondition{
            "NoUtilityComponent",
            Unmet::NoUtilityComponent,
            {"Cannot start the update check: the component \"utility\" is not installed"}},
        StartCondition{"NoUnrarFile",
                       Unmet::NoUnrarFile,
                       {"Warning!!! Utility component does not contain a extractor tool !",
                        "Cannot start the update check: the extraction tool <root>/components/0/"
                        "unrar of the component \"utility\" does not exist"}},
        StartCondition{"FileServiceBlocks",
                       Unmet::FileServiceBlocks,
                       {"Cannot start the update check: the host blocks it (\"FileService\" "
                        "isUpdateCheckBlocked)"}},
        StartCondition{"NoFileService",
                       Unmet::NoFileService,
                       {"Cannot start the update check: the host has no \"FileService\" service"}},
        StartCondition{"EmptyServerList",
                       Unmet::EmptyServerList,
                       {"Cannot start the update check: the host lists no update center"}},
        StartCondition{"NoNetInfo",
                       Unmet::NoNetInfo,
                       {"Cannot start the update check: the host has no \"NetInfo\" service"}}),
    [](const ::testing::TestParamInfo<StartCondition>& p) { return p.param.name; });

// A download that hangs: before the headers, or in the middle of the body.
struct Stall {
    const char* name;
    Behaviour behaviour;
};

class StalledDownload : public CheckSequence, public ::testing::WithParamInterface<Stall> {
protected:
    void SetUp() override {
        CheckSequence::SetUp();
        if (HasFatalFailure())
            return;
        installRealTool();
        ASSERT_TRUE(server.started());
        Reply stall;
        stall.behaviour = GetParam().behaviour;
        stall.body = g_centers->v2SimpleVersion;
        stall.cutAfter = stall.body.size() / 2;
        base = server.url("/center");
        server.setReply("/center" + std::string(kSv), stall);
        setServers({base});
        EXPECT_FALSE(service->checkForUpdates());
        ASSERT_TRUE(controller().download);
        // Let it reach the stall.
        ASSERT_TRUE(runLoopUntil([this] { return server.requests().size() == 1; }, 5000));
        runLoopFor(200);
        ASSERT_TRUE(host->eventBus.events.empty());
    }
    std::string killedLine() const { return "DownloadThread " + base + kSv + " is killed."; }

    MisbehavingServer server;
    std::string base;
};

TEST_P(StalledDownload, DestroyingTheServiceEndsTheDownloadAtOnce) {
    const auto start = Clock::now();
    destroyService();
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_EQ(log(), Strings{killedLine()});
    runLoopFor(300);
    EXPECT_EQ(log(), Strings{killedLine()});
    EXPECT_EQ(host->eventSummary(), Strings{});
}

TEST_P(StalledDownload, ANewCheckReplacesTheDownloadAtOnce) {
    const auto start = Clock::now();
    EXPECT_FALSE(service->checkForUpdates());
    EXPECT_LT(elapsedMs(start), 2000);
    EXPECT_EQ(log(), Strings{killedLine()});
    EXPECT_EQ(controller().serverIndex, 0);
    ASSERT_TRUE(controller().download);
    EXPECT_TRUE(runLoopUntil([this] { return server.requests().size() == 2; }, 5000));
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledDownload,
                         ::testing::Values(Stall{"BeforeTheHeaders", Behaviour::StallBeforeHeaders},
                                           Stall{"InTheBody", Behaviour::Stall}),
                         [](const ::testing::TestParamInfo<Stall>& p) { return p.param.name; });

// The service goes while the tool runs. The child gets the terminate signal; its process object
// outlives the controller, reports to nobody and deletes itself when the toolkit reaps the child
// (AddressSanitizer shows any report reaching freed memory, LeakSanitizer an object left over).
TEST_F(CheckSequence, DestroyingTheServiceDuringAnExtractionTerminatesTheTool) {
    installSlowTool(10);
    setServers({nginx("v2")});
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runLoopUntil([this] { return controller().extraction != nullptr; }));
    const long pid = controller().extractionPid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(executeWindowCount(), 1);
    runLoopFor(100);
    ASSERT_FALSE(processGone(pid));
    const Strings before = log();

    const auto start = Clock::now();
    destroyService();
    EXPECT_LT(elapsedMs(start), 2000);
    // The child is reaped by the event loop, long before the tool would have finished.
    EXPECT_TRUE(runLoopUntil([pid] { return processGone(pid); }, 5000));
    EXPECT_LT(elapsedMs(start), 5000);
    EXPECT_EQ(executeWindowCount(), 0);
    runLoopFor(200);
    EXPECT_EQ(log(), before);
    EXPECT_EQ(host->eventSummary(), Strings{});
}

// A new check while the tool runs replaces the running check as a whole: the replaced tool gets
// the terminate signal and its end is reported to nobody, so only the new check's extraction is
// left for the controller to track and stop.
TEST_F(CheckSequence, ANewCheckDuringAnExtractionTerminatesTheReplacedTool) {
    installSlowTool(10);
    const std::string base = nginx("v2");
    setServers({base});
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runLoopUntil([this] { return controller().extraction != nullptr; }));
    const long replaced = controller().extractionPid;
    ASSERT_GT(replaced, 0);

    EXPECT_FALSE(service->checkForUpdates());
    EXPECT_TRUE(controller().download);
    EXPECT_TRUE(runLoopUntil([replaced] { return processGone(replaced); }, 5000));
    ASSERT_TRUE(runLoopUntil([this] { return controller().extraction != nullptr; }));
    const long current = controller().extractionPid;
    EXPECT_NE(current, replaced);
    EXPECT_EQ(executeWindowCount(), 1);
    const std::string url = base + kSv;
    const Strings started{"Download simpleversion from update center " + url, extractLine("0.rar")};
    EXPECT_EQ(log(), join({started, started}));

    destroyService();
    EXPECT_TRUE(runLoopUntil([current] { return processGone(current); }, 5000));
    EXPECT_EQ(executeWindowCount(), 0);
    runLoopFor(200);
    EXPECT_EQ(log(), join({started, started}));
    EXPECT_EQ(host->eventSummary(), Strings{});
}

// An earlier check's extraction results are removed before the tool runs: a tool that exits 0
// but writes nothing, or an archive without the expected entry, fails the server instead of
// handing the earlier result on as the server's.
struct StaleResult {
    const char* name;
    const char* firstCenter;   // checked first with the real tool: leaves its result behind
    const char* secondCenter;  // then checked by a new service
    bool silentTool;           // the second check's tool exits 0 without writing (after 1 s)
    bool simpleVersion;        // the result that is missing: the version list or the registry
};

void PrintTo(const StaleResult& result, std::ostream* out) {
    *out << result.name;
}

class StaleResults : public CheckSequence, public ::testing::WithParamInterface<StaleResult> {};

TEST_P(StaleResults, AreNotReadAsTheServersAnswer) {
    const StaleResult& c = GetParam();
    installRealTool();
    setServers({nginx(c.firstCenter)});
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    ASSERT_EQ(host->eventSummary(), kFinished);
    ASSERT_TRUE(zko::fileExists(work + (c.simpleVersion ? "/simpleversion" : "/registry")));

    destroyService();
    service = zko::ref_ptr<UpdateService>(new UpdateService);
    if (c.silentTool) {
        ASSERT_EQ(::unlink(tool.c_str()), 0);
        installSlowTool(1);
    }
    const std::string base = nginx(c.secondCenter);
    setServers({base});
    host->clearLog();
    const auto start = Clock::now();
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    if (c.silentTool) {
        EXPECT_GE(elapsedMs(start), 900);  // the tool was waited for
    }
    EXPECT_EQ(host->eventSummary(), kFailedEverywhere);
    const std::string url = base + kSv;
    const Strings versionList{"Download simpleversion from update center " + url,
                              extractLine("0.rar")};
    const Strings registry{"Download registry from update center " + base + kReg,
                           extractLine("1.rar")};
    if (c.simpleVersion)
        EXPECT_EQ(
            log(),
            join({versionList,
                  {"Cannot extract simpleversion ,  downloaded from update center " + url + " !",
                   "The extraction left no " + work + "/simpleversion"}}));
    else
        EXPECT_EQ(
            log(),
            join({versionListNewer(base),
                  registry,
                  {"Cannot extract registry ,  downloaded from update center " + base + kReg + " !",
                   "The extraction left no " + work + "/registry"}}));
    // Both lines of the failure are of the main course.
    const Strings all = log();
    const Strings main = host->logMessagesAt(5);
    ASSERT_GE(all.size(), 2u);
    ASSERT_GE(main.size(), 2u);
    EXPECT_EQ(Strings(main.end() - 2, main.end()), Strings(all.end() - 2, all.end()));
    EXPECT_FALSE(controller().checkCompleted);
    EXPECT_FALSE(zko::fileExists(work + (c.simpleVersion ? "/simpleversion" : "/registry")));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StaleResults,
    ::testing::Values(StaleResult{"AToolThatWritesNothing", "v1", "v2", true, true},
                      StaleResult{"AVersionListArchiveWithoutTheFile", "v1", "no-sv", false, true},
                      StaleResult{"ARegistryArchiveWithoutTheDirectory", "v2", "no-reg", false,
                                  false}),
    [](const ::testing::TestParamInfo<StaleResult>& p) { return p.param.name; });

// The earlier registry is set aside in one step and removed by a child process while the check
// goes on: the check reads only what its own extraction wrote, a link in the earlier registry is
// not followed, and what an unloaded service left set aside goes with the next check.
TEST_F(CheckSequence, AnEarlierRegistryIsSetAsideAndRemovedMeanwhile) {
    installRealTool();
    const std::string base = nginx("v2");
    setServers({base});
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    expectUpdatesFound();
    const std::vector<std::string> extracted =
        zko::getAllFilesOfExternsion(work + "/registry", "component");
    ASSERT_FALSE(extracted.empty());

    // What the earlier registry holds beyond the server's: a newer component of its own, a
    // subdirectory and a link to files outside it; and a holder an unloaded service left.
    testhost::writeFile(work + "/registry/stale.component",
                        "<Component Type=\"Data\" ID=\"stale\" Version=\"9.0.0.0\"/>");
    testhost::writeFile(work + "/registry/sub/deep.txt", "deep");
    const std::string outside = host->root + "/outside";
    testhost::writeFile(outside + "/precious.txt", "keep me");
    ASSERT_EQ(::symlink(outside.c_str(), (work + "/registry/link").c_str()), 0);
    testhost::writeFile(work + "/.registry-old-left/registry/old.component", "old");

    destroyService();
    service = zko::ref_ptr<UpdateService>(new UpdateService);
    host->clearLog();
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    expectUpdatesFound();
    EXPECT_EQ(controller().checkResult->findComponent("stale"), nullptr);
    // The server answers 304 for both archives; the version list's extraction is the one in
    // place, the registry's is not (what was added to it), so it is extracted again.
    const std::string sv = base + kSv;
    const std::string reg = base + kReg;
    EXPECT_EQ(log(),
              join({{"Unchanged on the update center (304 Not Modified): " + sv +
                         "; the kept copy is used",
                     "Download simpleversion from update center " + sv,
                     "The extracted simpleversion is that of the archive in place: not extracted "
                     "again",
                     "Try to open SimpleVersion file " + work + "/simpleversion",
                     "Local version is 1.0.0.0, but remote is 1.0.1.0",
                     "Unchanged on the update center (304 Not Modified): " + reg +
                         "; the kept copy is used"},
                    registryLoaded(base)}));
    EXPECT_EQ(zko::getAllFilesOfExternsion(work + "/registry", "component"), extracted);

    // The removal ends on its own; the service is kept until then.
    ASSERT_TRUE(runLoopUntil([this] { return controller().staleRemoval == nullptr; }, 20000));
    for (const auto& entry : std::filesystem::directory_iterator(work))
        EXPECT_NE(entry.path().filename().string().rfind(".registry-old-", 0), 0u) << entry.path();
    EXPECT_EQ(testhost::readFile(outside + "/precious.txt"), "keep me");
}

// A service unloaded while the removal runs ends the child; the next check removes the rest.
TEST_F(CheckSequence, AnUnloadedServiceEndsTheRemoval) {
    installRealTool();
    const std::string base = nginx("v2");
    setServers({base});
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    for (int i = 0; i < 2000; ++i)
        testhost::writeFile(work + "/registry/many/" + std::to_string(i), "x");

    destroyService();
    service = zko::ref_ptr<UpdateService>(new UpdateService);
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runLoopUntil([this] { return controller().staleRemoval != nullptr; }));
    const long pid = controller().staleRemoval->GetPid();
    ASSERT_GT(pid, 0);
    destroyService();
    EXPECT_TRUE(runLoopUntil([pid] { return processGone(pid); }, 5000));

    service = zko::ref_ptr<UpdateService>(new UpdateService);
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    expectUpdatesFound();
    ASSERT_TRUE(runLoopUntil([this] { return controller().staleRemoval == nullptr; }, 20000));
    for (const auto& entry : std::filesystem::directory_iterator(work))
        EXPECT_NE(entry.path().filename().string().rfind(".registry-old-", 0), 0u) << entry.path();
}

// Holders an earlier process left (killed, or unloaded while its removal ran) are removed by the
// next check, also by one that finds everything up to date and extracts no registry.
TEST_F(CheckSequence, HoldersAnEarlierProcessLeftGoWithTheNextCheck) {
    installRealTool();
    const std::string base = nginx("v1");
    setServers({base});
    testhost::writeFile(work + "/.registry-old-Ab12Cd/registry/old.component", "old");
    testhost::writeFile(work + "/.registry-old-Ab12Cd/registry/sub/deep.txt", "deep");
    testhost::writeFile(work + "/.registry-old-Zz99Yy/left.txt", "x");
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    EXPECT_EQ(host->eventSummary(), kFinished);
    EXPECT_FALSE(zko::fileExists(work + "/1.rar"));
    ASSERT_TRUE(runLoopUntil(
        [this] {
            for (const auto& entry : std::filesystem::directory_iterator(work)) {
                if (entry.path().filename().string().rfind(".registry-old-", 0) == 0)
                    return false;
            }
            return controller().staleRemoval == nullptr;
        },
        20000));
}

}  // namespace

namespace {

// What a host's listener sees of the service while the bus delivers a notification to it.
struct SeenAtDelivery {
    std::string event;
    bool checkCompleted;
    bool updatesAvailable;
    int failures;
    bool operator==(const SeenAtDelivery& o) const {
        return event == o.event && checkCompleted == o.checkCompleted &&
               updatesAvailable == o.updatesAvailable && failures == o.failures;
    }
};

std::ostream& operator<<(std::ostream& out, const SeenAtDelivery& s) {
    return out << s.event << " completed=" << s.checkCompleted << " updates=" << s.updatesAvailable
               << " failures=" << s.failures;
}

struct Outcome {
    const char* name;
    const char* center;  // nginx center; empty: a server that refuses connections
    std::vector<SeenAtDelivery> seen;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << outcome.name;
}

class NotificationState : public CheckSequence, public ::testing::WithParamInterface<Outcome> {};

// A bus that delivers at once: its listener already sees the outcome the notification tells.
TEST_P(NotificationState, IsSetBeforeTheNotificationIsPosted) {
    installRealTool();
    const std::string center = GetParam().center;
    const uint16_t refusedPort = httptest::freeLoopbackPort();
    ASSERT_NE(refusedPort, 0);
    setServers({center.empty() ? "http://127.0.0.1:" + std::to_string(refusedPort) + "/center"
                               : nginx(center)});
    std::vector<SeenAtDelivery> seen;
    host->eventBus.addListener([this, &seen](zko::Event* event) {
        auto* notify = dynamic_cast<zko::NotifyEvent*>(event);
        seen.push_back({notify ? "notify code=" + std::to_string(notify->code) : "component",
                        service->isCheckCompleted(), controller().updatesAvailable,
                        controller().failures});
    });
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);
    EXPECT_EQ(seen, GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, NotificationState,
    ::testing::Values(Outcome{"UpdatesFound", "v2", {{"notify code=4", true, true, 0}}},
                      Outcome{"UpToDate", "v1", {{"notify code=4", true, false, 0}}},
                      Outcome{
                          "EveryServerFailed",
                          "",
                          {{"notify code=5", false, false, 0}, {"component", false, false, 0}}}),
    [](const ::testing::TestParamInfo<Outcome>& p) { return p.param.name; });

// A check restarted after a server had failed may still try every server of the list: here the
// third one, which a count carried over from the replaced check would leave out.
TEST_F(CheckSequence, ARestartedCheckTriesEveryServerAgain) {
    installRealTool();
    auto& resources = host->resourceRegistry.resourcesOf("updateservice");
    resources.directory = host->root + "/resources/updateservice";
    ASSERT_TRUE(testhost::writeFile(resources.directory + "/network.ini", "DownloadTimeout=1\n"));
    MisbehavingServer stalling;
    ASSERT_TRUE(stalling.started());
    stalling.setReply("/center" + std::string(kSv),
                      Reply{Behaviour::StallBeforeHeaders, "", 0, ""});
    const uint16_t port = httptest::freeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/center";
    const std::string stalled = stalling.url("/center");
    const std::string last = "http://127.0.0.1:" + std::to_string(port) + "/last";
    setServers({refused, stalled, last});

    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runLoopUntil([&] { return stalling.requests().size() == 1; }, 5000));
    EXPECT_EQ(controller().failures, 1);
    host->clearLog();
    EXPECT_FALSE(service->checkForUpdates());  // replaces the stalled download
    EXPECT_EQ(controller().failures, 0);
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFailedEverywhere);
    EXPECT_EQ(log(),
              (Strings{
                  "DownloadThread " + stalled + kSv + " is killed.",
                  "Cannot connect to " + refused + kSv,
                  "Download of " + refused + kSv +
                      " failed: connection refused by 127.0.0.1 port " + std::to_string(port),
                  "Cannot download simpleversion from update center  " + refused + kSv + " !",
                  "Cannot connect to " + stalled + kSv,
                  "Download of " + stalled + kSv +
                      " failed: no data within 1 s while waiting for the answer",
                  "Cannot download simpleversion from update center  " + stalled + kSv + " !",
                  "Cannot connect to " + last + kSv,
                  "Download of " + last + kSv + " failed: connection refused by 127.0.0.1 port " +
                      std::to_string(port),
                  "Cannot download simpleversion from update center  " + last + kSv + " !",
              }));
}

// A download thread that cannot be started counts as a failed download of its stage: the check
// goes on with the next server instead of waiting for an event that never comes.
struct UnstartedThread {
    const char* name;
    bool simpleVersion;  // the version list's thread cannot start; else the registry's
};

void PrintTo(const UnstartedThread& c, std::ostream* out) {
    *out << c.name;
}

class UnstartedDownload : public CheckSequence,
                          public ::testing::WithParamInterface<UnstartedThread> {
protected:
    void TearDown() override {
        zko::ThreadHelper::refuseStartsForTesting(0);
        CheckSequence::TearDown();
    }
};

TEST_P(UnstartedDownload, FailsThatServer) {
    installRealTool();
    const std::string first = nginx("v2");
    const std::string second = nginx("mirror");
    setServers({first, second});
    if (GetParam().simpleVersion)
        zko::ThreadHelper::refuseStartsForTesting(1);
    EXPECT_FALSE(service->checkForUpdates());
    if (!GetParam().simpleVersion)
        zko::ThreadHelper::refuseStartsForTesting(1);  // the next start is the registry's
    ASSERT_TRUE(runUntilNotified(5000));
    runLoopFor(200);
    EXPECT_EQ(host->eventSummary(), kFinished);
    const Strings failed =
        GetParam().simpleVersion
            ? Strings{"Failed to run thread for url " + first + kSv,
                      "Cannot download simpleversion from update center  " + first + kSv + " !"}
            : join({versionListNewer(first),
                    {"Failed to run thread for url " + first + kReg,
                     "Cannot download registry from update center " + first + kReg + " !"}});
    EXPECT_EQ(log(), join({failed, versionListNewer(second), registryLoaded(second)}));
    expectUpdatesFound();
    EXPECT_EQ(controller().serverIndex, 1);
}

INSTANTIATE_TEST_SUITE_P(Stages, UnstartedDownload,
                         ::testing::Values(UnstartedThread{"VersionList", true},
                                           UnstartedThread{"Registry", false}),
                         [](const ::testing::TestParamInfo<UnstartedThread>& p) {
                             return p.param.name;
                         });

// A download that has already queued its outcome when a new check replaces it: that outcome is
// not taken for the new download's (which is still under way, writing the same archive file).
struct ReplacedOutcome {
    const char* name;
    bool succeeded;
};

void PrintTo(const ReplacedOutcome& c, std::ostream* out) {
    *out << c.name;
}

class ReplacedDownload : public CheckSequence,
                         public ::testing::WithParamInterface<ReplacedOutcome> {};

TEST_P(ReplacedDownload, ItsQueuedEventIsDropped) {
    installRealTool();
    MisbehavingServer stalling;
    ASSERT_TRUE(stalling.started());
    stalling.setReply("/center" + std::string(kSv),
                      Reply{Behaviour::StallBeforeHeaders, "", 0, ""});
    const uint16_t refusedPort = httptest::freeLoopbackPort();
    ASSERT_NE(refusedPort, 0);
    setServers({GetParam().succeeded
                    ? nginx("v2")
                    : "http://127.0.0.1:" + std::to_string(refusedPort) + "/center"});

    EXPECT_FALSE(service->checkForUpdates());
    {
        // Without running the event loop: the outcome stays queued.
        zko::ref_ptr<UCDownloadThread> replaced = controller().download;
        ASSERT_TRUE(replaced);
        const auto start = Clock::now();
        while (replaced->isRunning() && elapsedMs(start) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(replaced->isRunning());
        setServers({stalling.url("/center")});
        host->clearLog();
        EXPECT_FALSE(service->checkForUpdates());
        EXPECT_NE(controller().download.get(), replaced.get());
    }
    ASSERT_TRUE(runLoopUntil([&] { return stalling.requests().size() == 1; }, 5000));
    runLoopFor(300);
    EXPECT_EQ(log(), Strings{});
    EXPECT_TRUE(controller().download);
    EXPECT_EQ(controller().extraction, nullptr);
    EXPECT_EQ(controller().failures, 0);
    EXPECT_EQ(host->eventSummary(), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ReplacedDownload,
                         ::testing::Values(ReplacedOutcome{"Succeeded", true},
                                           ReplacedOutcome{"Failed", false}),
                         [](const ::testing::TestParamInfo<ReplacedOutcome>& p) {
                             return p.param.name;
                         });

// A version list read while the result of an earlier check is held (an earlier check completed
// while this one ran) is compared with that result, not with the installation: the registry is
// fetched only when the list is newer than what is held. The earlier check runs first; the
// second one is then run from its version-list download on, as a check started before the
// first one ended goes on.
struct HeldResult {
    const char* name;
    const char* earlier;  // the center of the completed check
    const char* later;    // the center the running check reads
    bool newer;           // the later list is newer than the earlier result
};

void PrintTo(const HeldResult& c, std::ostream* out) {
    *out << c.name;
}

class EarlierResult : public CheckSequence, public ::testing::WithParamInterface<HeldResult> {};

TEST_P(EarlierResult, DecidesWhetherTheRegistryIsFetched) {
    installRealTool();
    setServers({nginx(GetParam().earlier)});
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runUntilNotified());
    runLoopFor(200);
    ASSERT_EQ(host->eventSummary(), kFinished);
    const zko::ref_ptr<RemoteComponentSet> held = controller().checkResult;
    ASSERT_TRUE(held);
    const bool heldUpdates = controller().updatesAvailable;

    const std::string base = nginx(GetParam().later);
    const std::string registryPath = "/" + std::string(GetParam().later) + "/center" + kReg;
    const int regBefore = nginxRequests(registryPath);
    setServers({base});
    host->clearLog();
    controller().serverIndex = 0;
    controller().downloadSimpleVersion();
    ASSERT_TRUE(runLoopUntil(
        [&] { return host->logged("Try to open SimpleVersion file " + work + "/simpleversion"); },
        10000));
    if (GetParam().newer)
        runLoopUntil([&] { return controller().checkResult != held; }, 10000);
    runLoopFor(200);

    EXPECT_EQ(host->eventSummary(), kFinished);  // the completed check has notified already
    EXPECT_TRUE(controller().checkCompleted);
    EXPECT_FALSE(controller().download);
    EXPECT_EQ(controller().extraction, nullptr);
    if (GetParam().newer) {
        EXPECT_EQ(log(), join({versionListNewer(base), registryLoaded(base)}));
        EXPECT_EQ(nginxRequests(registryPath), regBefore + 1);
        expectUpdatesFound();
    } else {
        EXPECT_EQ(log(), versionListRead(base));
        EXPECT_EQ(nginxRequests(registryPath), regBefore);
        EXPECT_EQ(controller().checkResult, held);
        EXPECT_EQ(controller().updatesAvailable, heldUpdates);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Centers, EarlierResult,
    ::testing::Values(
        // Held: the v1 version list (up to date); the center now lists v2.
        HeldResult{"NewerThanAnUpToDateResult", "v1", "v2", true},
        // Held: the v2 registry; the mirror lists the same versions, which the installation
        // lacks: compared with the installation they would fetch the registry again.
        HeldResult{"SameAsTheHeldRegistry", "v2", "mirror", false}),
    [](const ::testing::TestParamInfo<HeldResult>& p) { return p.param.name; });

}  // namespace
