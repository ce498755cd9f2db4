// The update job's own rules, driven through a real UpdateService with the recording host: the
// selection of a request (with the "version.control" guard), the download table's slots, the
// byte counting of a download, the overall percentage and the "main" file.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metadata/remote_component_set.h"
#include "service/update_controller.h"
#include "service/update_service.h"
#include "testing/http/misbehaving_server.h"
#include "testing/testhost/test_host.h"
#include "testing/testhost/toolkit.h"
#include "update/af_events.h"
#include "update/artifact_downloader.h"
#include "update/artifact_event_sink.h"
#include "update/component_updater.h"
#include "update/update_job.h"
#include "zko/files.h"
#include "zko/registry.h"

namespace {

using Strings = std::vector<std::string>;

// The initializer runs while static objects are set up, so the environment is registered before
// the tests start. GoogleTest takes ownership of the object, which is why nothing here deletes it.
const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

zko::Version version(const std::string& text) {
    zko::Version v;
    v.fromString(text);
    return v;
}

// The fixture puts the controller in the state that follows a successful check, so a test can call
// updateComponents without any server. The fixture and the controller share one remote set, so
// components added after SetUp are still seen by the next request.
class UpdateJobTest : public ::testing::Test {
protected:
    // Some tests also call TearDown and SetUp by hand to get a fresh host and service for each
    // table row. SetUp must therefore replace everything an earlier round left behind, including
    // the remote set.
    void SetUp() override {
        host = std::make_unique<testhost::TestHost>();
        service = zko::ref_ptr<UpdateService>(new UpdateService);
        remote = zko::ref_ptr<RemoteComponentSet>(new RemoteComponentSet);
        remote->kind = RemoteComponentSet::Kind::Registry;
        controller().checkResult = remote;
        controller().checkCompleted = true;
        controller().updatesAvailable = true;
    }
    void TearDown() override {
        // The recorded events go first, while the service still exists. The service is then
        // released before the host, the reverse of the order in SetUp.
        host->eventBus.events.clear();
        service.reset();
        host.reset();
    }

    UpdateController& controller() { return *service->controller; }
    UpdateJob& job() { return *controller().job; }

    // A remote component without artifacts: it is installed as soon as it is selected.
    void addRemote(const std::string& id, const std::string& v) {
        zko::ref_ptr<zko::Component> c(new zko::Component);
        c->id = id;
        c->version = version(v);
        c->type = zko::kTypeData;
        c->name = wxString::FromUTF8(id);
        // Adding an id a second time replaces its entry, which is how a test publishes a higher
        // version of the same component.
        remote->components[id] = c;
    }
    // Puts a downloader straight into the job's table without starting it, with its size and byte
    // count set by hand. The table holds the reference that outlives this call, so the returned
    // pointer is good until that entry is replaced or removed.
    ArtifactDownloader* addDownloader(const std::string& location, int64_t total, int64_t counted) {
        zko::ref_ptr<zko::Artifact> a(new zko::Artifact);
        a->location = location;
        zko::ref_ptr<ArtifactDownloader> d(new ArtifactDownloader(&job(), a.get(), "unused.rar"));
        d->setProgress(total, counted);
        job().downloads[location] = d;
        return d.get();
    }

    // Declared before the service so that, should TearDown not run, the members are still
    // destroyed in an order where the host outlives the service.
    std::unique_ptr<testhost::TestHost> host;
    zko::ref_ptr<UpdateService> service;
    zko::ref_ptr<RemoteComponentSet> remote;
};

TEST_F(UpdateJobTest, SelectsWhatIsNewerInRequestOrder) {
    addRemote("same", "1.2.0.0");
    addRemote("newer", "1.2.0.1");
    addRemote("older", "1.1.9.9");
    addRemote("fresh", "0.0.0.1");
    addRemote("negative", "-1.0.0.0");
    host->installComponent("same", version("1.2.0.0"));
    host->installComponent("newer", version("1.2.0.0"));
    host->installComponent("older", version("1.2.0.0"));
    host->installComponent("negative", version("0.0.0.0"));

    // An empty request selects nothing and posts no event, unlike a refused run, which returns an
    // empty list but does report a code.
    EXPECT_EQ(service->updateComponents({}), Strings{});
    EXPECT_EQ(host->eventSummary(), Strings{});
    // The result keeps the order and the duplicates of the request: "newer" is asked for twice and
    // returned twice. Unknown, equal and lower versions are left out without failing the run.
    EXPECT_EQ(service->updateComponents(
                  {"same", "missing", "newer", "older", "fresh", "newer", "negative"}),
              (Strings{"newer", "fresh", "newer"}));
    // Nothing to download: installed during the request, one event, one updater per id.
    EXPECT_EQ(host->eventSummary(), Strings{"component code=0"});
    EXPECT_EQ(job().installed.size(), 2u);
    EXPECT_FALSE(service->isUpdating());
    EXPECT_TRUE(zko::fileExists(host->fileService->componentRegistry + "/newer.1.2.0.1.component"));
}

// The request names just "app", yet the job compares the installed "version.control" with the
// remote one before it selects anything.
TEST_F(UpdateJobTest, TheSelfUpdateGuardLooksAtTheFirstNumberOnly) {
    struct Case {
        const char* installed;
        const char* remote;
        bool refused;
    };
    for (const Case& c : {Case{"2.0.0.0", "3.0.0.0", true}, Case{"3.0.0.0", "2.0.0.0", true},
                          Case{"2.1.0.0", "2.0.9.9", false}}) {
        SCOPED_TRACE(std::string(c.installed) + " against " + c.remote);
        TearDown();
        SetUp();
        addRemote("version.control", c.remote);
        addRemote("app", "1.0.0.0");
        host->installComponent("version.control", version(c.installed));
        const Strings result = service->updateComponents({"app"});
        const std::string line = "Local version is too low, need to download a new one! ";
        if (c.refused) {
            EXPECT_EQ(result, Strings{});
            // Code 1 stands for this refusal; a component that cannot be installed gives code 4
            // instead.
            EXPECT_EQ(host->eventSummary(), Strings{"component code=1"});
            EXPECT_TRUE(host->logged(line));
            EXPECT_TRUE(job().installed.empty());
        } else {
            EXPECT_EQ(result, Strings{"app"});
            EXPECT_EQ(host->eventSummary(), Strings{"component code=0"});
            EXPECT_FALSE(host->logged(line));
        }
    }
}

TEST_F(UpdateJobTest, AKeptUpdaterOfALowerVersionIsReplacedAndTheRunEnds) {
    addRemote("app", "1.0.0.0");
    ASSERT_EQ(service->updateComponents({"app"}), Strings{"app"});
    ASSERT_EQ(job().installed.count("app"), 1u);
    addRemote("app", "1.1.0.0");
    // Drops the first run's event, so the summary below can hold nothing but the second run's
    // outcome.
    host->eventBus.events.clear();
    // Selected against the installation, and the kept updater is older: the component is
    // updated again, and the host hears the outcome.
    EXPECT_EQ(service->updateComponents({"app"}), Strings{"app"});
    EXPECT_EQ(host->eventSummary(), Strings{"component code=0"});
    EXPECT_FALSE(service->isUpdating());
    ASSERT_EQ(job().installed.count("app"), 1u);
    // The table has one entry per id either way; the version is what shows that the old updater
    // was replaced and not reused.
    EXPECT_EQ(job().installed["app"]->component->version.toString(), "1.1.0.0");
}

// A component the host cannot copy.
class UncopiableComponent : public zko::Component {
public:
    zko::ref_ptr<zko::Component> newInstance() const override { return nullptr; }
};

TEST_F(UpdateJobTest, AComponentThatCannotBeInstalledWholeFailsTheRunWithItsCause) {
    struct Case {
        const char* name;
        // Called after SetUp has built the row's host and remote set. The lambdas capture the
        // fixture and not its members, so they reach the new objects even though the table is
        // built before them.
        std::function<void()> arrange;
        Strings request;
        Strings lines;  // the "not updated" lines
    };
    const std::vector<Case> cases{
        {"ids differing in case or blanks",
         [this] {
             // Installed at a lower version, so "zkapp" is a valid update by itself. The two other
             // spellings collide with it and fail, and "zkapp" is then reported as ended by their
             // failure, after the lines of the real culprits.
             host->installComponent("zkapp", version("1.0.0.0"));
             addRemote("zkapp", "1.1.0.0");
             addRemote("ZKAPP", "1.1.0.0");
             addRemote("zk app", "1.1.0.0");
         },
         {"zkapp", "ZKAPP", "zk app"},
         {"Component ZKAPP not updated: its id differs from \"zkapp\" only in case or blanks: "
          "both would write one registry file",
          "Component zk app not updated: its id differs from \"zkapp\" only in case or blanks: "
          "both would write one registry file",
          "Component zkapp not updated: the run ended when ZKAPP, zk app failed"}},
        {"an artifact dropped when the registry was read",
         [this] {
             // The component itself is complete enough to be selected; the reason stored under its
             // id is what stops it, and the log line repeats that reason word for word.
             addRemote("app", "1.0.0.0");
             remote->incomplete["app"] = "its artifact \"../x\" was refused (a step up)";
         },
         {"app"},
         {"Component app not updated: its artifact \"../x\" was refused (a step up)"}},
        {"newInstance gives none",
         [this] {
             // Built by hand because addRemote creates a plain component, which can be copied.
             zko::ref_ptr<zko::Component> c(new UncopiableComponent);
             c->id = "app";
             c->version = version("1.0.0.0");
             remote->components["app"] = c;
         },
         {"app"},
         {"Component app not updated: the host cannot copy the remote component (newInstance "
          "gave none)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange();
        // Selected all the same, and the host hears the outcome at once.
        EXPECT_EQ(service->updateComponents(c.request), c.request);
        EXPECT_EQ(host->eventSummary(), Strings{"component code=4"});
        EXPECT_FALSE(service->isUpdating());
        Strings lines;
        // Other lines are logged at this level too, so the comparison keeps those with the "not
        // updated" wording, in the order they were written.
        for (const std::string& m : host->logMessagesAt(5))
            if (m.find(" not updated: ") != std::string::npos)
                lines.push_back(m);
        EXPECT_EQ(lines, c.lines);
        // "zkapp" is exempt because it had no fault of its own, so this check leaves open whether
        // its updater is kept. The ids that failed must have none.
        for (const std::string& id : c.request)
            EXPECT_TRUE(id == "zkapp" || job().installed.count(id) == 0) << id;
        EXPECT_TRUE(job().refused.empty());
    }
}

TEST_F(UpdateJobTest, AReplacedDownloadGivesItsSlotBack) {
    httptest::MisbehavingServer server;
    ASSERT_TRUE(server.started());
    httptest::Reply stall;
    // A server that never sends headers keeps each started download running, so a slot once taken
    // stays taken and the counts below cannot change by a download finishing.
    stall.behaviour = httptest::Behaviour::StallBeforeHeaders;
    // requestArtifact gets a bare pointer, so this list keeps each artifact referenced for the
    // rest of the test body.
    std::vector<zko::ref_ptr<zko::Artifact>> artifacts;
    auto request = [&](const std::string& location, int revision) {
        server.setReply("/" + location, stall);
        zko::ref_ptr<zko::Artifact> a(new zko::Artifact);
        a->location = location;
        a->revision = revision;
        a->url = wxString::FromUTF8(server.url("/" + location));
        artifacts.push_back(a);
        return job().requestArtifact(a.get());
    };
    EXPECT_TRUE(request("a", 1));
    EXPECT_TRUE(request("b", 1));
    EXPECT_TRUE(request("c", 1));
    EXPECT_TRUE(request("d", 1));
    // Three downloads run at a time; the fourth is accepted into the table but waits.
    EXPECT_EQ(job().activeDownloads, 3);
    EXPECT_EQ(job().downloads["d"]->state, ArtifactDownloader::State::Waiting);
    // The same revision again: nothing new.
    EXPECT_TRUE(request("a", 1));
    EXPECT_EQ(job().downloads.size(), 4u);
    // A higher revision replaces a running download; its slot goes to the new one.
    const wxString before = job().downloads["a"]->localFile;
    EXPECT_TRUE(request("a", 2));
    // Each download has an archive file of its own, so a changed name proves that a new downloader
    // took over.
    EXPECT_NE(job().downloads["a"]->localFile, before);
    EXPECT_EQ(job().downloads["a"]->state, ArtifactDownloader::State::Running);
    EXPECT_EQ(job().activeDownloads, 3);
    // "d" has been waiting all along, yet the slot freed by replacing "b" goes to the new "b". A
    // slot that was not given back would leave the new download waiting or push the count to 4.
    EXPECT_TRUE(request("b", 2));
    EXPECT_TRUE(request("c", 2));
    EXPECT_EQ(job().activeDownloads, 3);
    EXPECT_EQ(job().downloads["b"]->state, ArtifactDownloader::State::Running);
    EXPECT_EQ(job().downloads["c"]->state, ArtifactDownloader::State::Running);
}

TEST_F(UpdateJobTest, BlocksAreCountedBy8092UpToTheAnnouncedSize) {
    ArtifactDownloader* d = addDownloader("x", 0, 0);
    // Delivers the event to the sink directly and synchronously, so neither a thread nor an event
    // loop is needed and the counters can be read right after each call.
    auto send = [d](const wxEventType& type, uint64_t size) {
        wxThreadEvent event(type, -1);
        event.SetPayload<wxLongLong_t>(static_cast<wxLongLong_t>(size));
        d->sink->ProcessEvent(event);
    };
    send(EVT_AF_PROGRESS, 0);
    EXPECT_EQ(d->countedBytes, 0);  // no size yet
    send(EVT_AF_SIZE, 20000);
    EXPECT_EQ(d->totalSize, 20000);
    send(EVT_AF_PROGRESS, 0);
    send(EVT_AF_PROGRESS, 0);
    // Progress events carry 0 here, so the count comes from the number of events: two blocks make
    // 16184.
    EXPECT_EQ(d->countedBytes, 2 * 8092);
    send(EVT_AF_PROGRESS, 0);
    // A third full block would give 24276, so the count stops at the announced 20000.
    EXPECT_EQ(d->countedBytes, 20000);
    // A size beyond 4 GiB arrives whole.
    const uint64_t big = (uint64_t{5} << 30) + 7;
    // The size is 5368709127; cut to 32 bits it would arrive as 1073741831.
    send(EVT_AF_SIZE, big);
    EXPECT_EQ(d->totalSize, static_cast<int64_t>(big));
}

TEST_F(UpdateJobTest, TheOverallPercentage) {
    struct Downloader {
        int64_t total, counted;
    };
    struct Case {
        std::vector<Downloader> downloaders;
        int32_t percent;
    };
    // The percentage is taken over the sums: 300 of 400 bytes gives 75, and 200 of 300 gives 66
    // because the fraction is dropped. One download of unknown size holds the total at 0 even when
    // another is complete, and an empty table gives 0 as well.
    for (const Case& c :
         {Case{{{400, 100}}, 25}, Case{{{900, 900}, {0, 0}}, 0}, Case{{{200, 200}, {200, 100}}, 75},
          Case{{{300, 200}}, 66}, Case{{}, 0}}) {
        job().downloads.clear();
        // The counter gives each downloader its own location; with equal ones the second would
        // overwrite the first in the table.
        int i = 0;
        for (const Downloader& d : c.downloaders)
            addDownloader(std::to_string(i++), d.total, d.counted);
        EXPECT_EQ(job().progressPercent(), c.percent) << c.downloaders.size();
    }
}

TEST_F(UpdateJobTest, TheMainFileNamesTheEntryFileAndPacksTheVersion) {
    struct Case {
        const char* version;
        const char* number;
    };
    const std::string root = zko::Registry::instance(false)->rootDirectory;
    for (const Case& c :
         {Case{"0.0.1.0", "256"}, Case{"0.1.0.0", "65536"}, Case{"0.0.0.300", "300"},
          Case{"1.2.3.4", "16909060"}, Case{"255.255.255.255", "4294967295"}}) {
        zko::ref_ptr<zko::Component> app(new zko::Component);
        app->version = version(c.version);
        // The bare file name is enough to find the artifact "bin/main.exe"; the path written is
        // the artifact's directory and location, with backslashes.
        app->entryFile = "main.exe";
        zko::ref_ptr<zko::Artifact> a(new zko::Artifact);
        a->location = "bin/main.exe";
        a->directory = "components/4";
        app->artifacts.push_back(a);
        // Stops the test on failure, since the file left by the previous row would otherwise be
        // read below.
        ASSERT_TRUE(job().writeMainFile(*app));
        EXPECT_EQ(testhost::readFile(root + "/main"),
                  std::string("components\\4\\bin\\main.exe\n") + c.number + "\n")
            << c.version;
    }
}

}  // namespace
