// The update check against a generated update center of 10,000 components on loopback, side by
// side with the floor for the same work.
//
// Setup (once, not measured): a source tree of N components (ZK_BENCH_COMPONENTS, default
// 10000) at version 1.0.0.1, each with one artifact, plus "utility"; published with zkpublish and
// served by Debian's nginx on a free loopback port. The installation holds every component at
// 1.0.0.0, so the check finds the version list newer, downloads the registry and loads it.
//
//   Check: one update check with an in-process UpdateService, from checkForUpdates to the
//          notification, the toolkit's event loop running as a host's would.
//   Floor: curl fetching both archives and the extraction tool unpacking each (over the previous
//          run's files, as the tool's -o+ does), one after the other, as child processes.
//   FreshFloor: the same into an empty directory (the previous run's files removed first, not
//          measured): the transfers and the unpacking alone.
//
// Both find the previous run's results in their directory, as a check finds the last check's.
// Between real checks those files have long reached the disk; so, unless ZK_BENCH_SETTLED=0,
// every run starts after the file system has been synced and the previous run's background
// work has ended (not measured). With ZK_BENCH_SETTLED=0 the runs follow each other at once and
// the previous files are still in the page cache, not yet written.
//
// The children of both write to /dev/null; the results go to the original standard output,
// followed by the ratio of the two times (medians when the runs are repeated). See
// bench/run_check_bench.sh.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_centers.h"
#include "bench/bench_process.h"
#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "host/host_interfaces.h"
#include "service/update_controller.h"
#include "service/update_service.h"
#include "testing/http/loopback.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/event_loop.h"
#include "testing/testhost/test_host.h"
#include "zko/event.h"
#include "zko/version.h"

namespace fs = std::filesystem;

namespace {

bool settled() {
    const char* value = std::getenv("ZK_BENCH_SETTLED");
    return !value || std::string(value) != "0";
}

// Before a run: the previous run's files reach the disk, as they have between real checks.
void settle() {
    if (settled())
        ::sync();
}

int componentCount() {
    const char* value = std::getenv("ZK_BENCH_COMPONENTS");
    const int count = value ? std::atoi(value) : 10000;
    return count > 0 ? count : 10000;
}

std::string componentId(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "c%05d", i);
    return id;
}

// The generated center, its server and the installation, made once.
struct Fixture {
    std::string root;  // generated files
    std::unique_ptr<httptest::NginxServer> nginx;
    std::unique_ptr<testhost::TestHost> host;
    std::string simpleVersionUrl, registryUrl;
    std::string floorDir;
    std::string trustDir;  // the resource directory with the example key's trusted.pub
    std::string error;

    Fixture() {
        const int count = componentCount();
        root = httptest::makeTempDirectory("zk-check-bench-");
        const fs::path source = fs::path(root) / "source";
        fs::create_directories(source / "registry");
        {
            std::ofstream list(source / "registry" / "center.artifactlist");
            list << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ArtifactList>\n"
                 << " <AritifactDirectory ID=\"utility\">\n"
                 << "  <Artifact Revision=\"1\" Location=\"unrar\" Url=\"!default\"/>\n"
                 << " </AritifactDirectory>\n";
            for (int i = 0; i < count; ++i) {
                const std::string id = componentId(i);
                list << " <AritifactDirectory ID=\"" << id << "\">\n"
                     << "  <Artifact Revision=\"2\" Location=\"" << id
                     << "/data.txt\" Url=\"!default\"/>\n"
                     << " </AritifactDirectory>\n";
                std::ofstream component(source / "registry" / (id + ".component"));
                component << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          << "<Component Type=\"Data\" ID=\"" << id
                          << "\" Version=\"1.0.0.1\" Name=\"Component " << i
                          << "\" Status=\"Normal\">\n <DirectoryRef ID=\"" << id
                          << "\"/>\n</Component>\n";
                fs::create_directories(source / "files" / id);
                std::ofstream(source / "files" / id / "data.txt") << "data of " << id << "\n";
            }
            list << "</ArtifactList>\n";
            std::ofstream(source / "registry" / "utility.component")
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                << "<Component Type=\"Data\" ID=\"utility\" Version=\"1.0.0.0\" "
                   "Name=\"Utilities\" Status=\"Normal\">\n <DirectoryRef ID=\"utility\"/>\n"
                   "</Component>\n";
        }
        const std::string www = root + "/www";
        trustDir = root + "/trust";
        error = zkbench::publishPlainAndSigned(source.string(), www, trustDir,
                                               {"--file", std::string("unrar=") + ZK_UNRAR_PATH});
        if (!error.empty())
            return;
        nginx = std::make_unique<httptest::NginxServer>(www);
        if (!nginx->started()) {
            error = "nginx: " + nginx->error();
            return;
        }
        simpleVersionUrl = nginx->url("/center/simpleversion.rar");
        registryUrl = nginx->url("/center/registry.rar");

        // The installation: every component one version older, and the utility with the tool.
        host = std::make_unique<testhost::TestHost>(7);
        for (int i = 0; i < count; ++i)
            host->installComponent(componentId(i), zko::Version(1, 0, 0, 0));
        host->installUtility(ZK_UNRAR_PATH);
        useCenter(false);
        floorDir = root + "/floor";
        fs::create_directories(floorDir);
    }
    // The plain center and a host that trusts no key, or the signed one and a host trusting it.
    void useCenter(bool signedCenter) { zkbench::useCenter(*host, *nginx, signedCenter, trustDir); }
    ~Fixture() {
        host.reset();
        nginx.reset();
        httptest::removeTree(root);
    }
};

Fixture* g_fixture = nullptr;

using testhost::runLoopUntil;

void runChecks(benchmark::State& state, bool signedCenter) {
    if (!g_fixture->error.empty()) {
        state.SkipWithError(g_fixture->error.c_str());
        return;
    }
    g_fixture->useCenter(signedCenter);
    testhost::TestHost& host = *g_fixture->host;
    for (auto _ : state) {
        state.PauseTiming();
        host.clearLog();
        host.eventBus.events.clear();
        zko::ref_ptr<UpdateService> service(new UpdateService);
        settle();
        state.ResumeTiming();

        service->checkForUpdates();
        const bool notified = runLoopUntil([&] { return !host.eventBus.events.empty(); }, 600000);

        state.PauseTiming();
        const auto* event =
            notified ? dynamic_cast<const zko::NotifyEvent*>(host.eventBus.events.front().get())
                     : nullptr;
        const bool found = event && event->code == 4 && service->controller->updatesAvailable;
        host.eventBus.events.clear();
        // What the check left running in the background (the removal of the previous registry)
        // ends before the next run, as it does between real checks.
        if (settled())
            runLoopUntil([&] { return service->controller->staleRemoval == nullptr; }, 600000);
        service.reset();
        state.ResumeTiming();
        if (!found) {
            state.SkipWithError("the check did not find the updates");
            break;
        }
    }
    g_fixture->useCenter(false);
}

void Check(benchmark::State& state) {
    runChecks(state, false);
}

// The same check of the signed center, with its registry's size and hash checked, for a host
// that trusts the key.
void SignedCheck(benchmark::State& state) {
    runChecks(state, true);
}

// The peers' check into `dir`: curl fetches the version list and the registry, the extraction
// tool unpacks each. False when one of them fails.
bool peerCheck(const std::string& dir) {
    return zkbench::runQuiet(
               {"/usr/bin/curl", "-sf", "-o", dir + "/0.rar", g_fixture->simpleVersionUrl}) == 0 &&
           zkbench::runQuiet({ZK_UNRAR_PATH, "x", "-o+", dir + "/0.rar", dir + "/"}) == 0 &&
           zkbench::runQuiet(
               {"/usr/bin/curl", "-sf", "-o", dir + "/1.rar", g_fixture->registryUrl}) == 0 &&
           zkbench::runQuiet({ZK_UNRAR_PATH, "x", "-o+", dir + "/1.rar", dir + "/"}) == 0;
}

void Floor(benchmark::State& state) {
    if (!g_fixture->error.empty()) {
        state.SkipWithError(g_fixture->error.c_str());
        return;
    }
    const std::string dir = g_fixture->floorDir;
    for (auto _ : state) {
        state.PauseTiming();
        settle();
        state.ResumeTiming();
        if (!peerCheck(dir)) {
            state.SkipWithError("curl or the extraction tool failed");
            return;
        }
    }
}

// The strictest floor: the same transfers and extractions into an empty directory, as if there
// had been no earlier run (its files are removed first, not measured).
void FreshFloor(benchmark::State& state) {
    if (!g_fixture->error.empty()) {
        state.SkipWithError(g_fixture->error.c_str());
        return;
    }
    const std::string dir = g_fixture->root + "/fresh-floor";
    for (auto _ : state) {
        state.PauseTiming();
        httptest::removeTree(dir);
        fs::create_directories(dir);
        settle();
        state.ResumeTiming();
        if (!peerCheck(dir)) {
            state.SkipWithError("curl or the extraction tool failed");
            return;
        }
    }
}

BENCHMARK(Check)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SignedCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FreshFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The children (the check's tool, curl, the tool of the floor) write to /dev/null; the
    // results go to the original standard output.
    zkbench::ResultsOutput results;
    if (!results.ok())
        return 1;
    std::ostream& out = results.out();

    benchmark::Initialize(&argc, argv);
    wxInitializer toolkit;
    if (!toolkit.IsOk() || !wxSocketBase::Initialize()) {
        out << "cannot initialise the toolkit\n";
        return 1;
    }
    out << "Generating and publishing an update center of " << componentCount() << " components..."
        << std::endl;
    g_fixture = new Fixture;
    if (!g_fixture->error.empty())
        out << g_fixture->error << std::endl;

    zkbench::RatioReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.ms("Check") > 0 && reporter.ms("Floor") > 0)
        out << componentCount() << " components" << (settled() ? ", settled" : ", warm")
            << ": check / floor = " << reporter.ms("Check") / reporter.ms("Floor") << std::endl;
    if (reporter.ms("Check") > 0 && reporter.ms("FreshFloor") > 0)
        out << componentCount() << " components" << (settled() ? ", settled" : ", warm")
            << ": check / fresh floor = " << reporter.ms("Check") / reporter.ms("FreshFloor")
            << std::endl;

    if (reporter.ms("Check") > 0 && reporter.ms("SignedCheck") > 0)
        out << componentCount() << " components: signed and hashed / plain = "
            << reporter.ms("SignedCheck") / reporter.ms("Check") << std::endl;

    delete g_fixture;
    wxSocketBase::Shutdown();
    out.flush();
    return 0;
}
