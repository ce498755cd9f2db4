// The update run against nginx on loopback, side by side with the floor for the same work.
//
// Setup (once, not measured): a source tree with the component "bulk" (100 artifacts of 1 MiB
// of random bytes, ZK_BENCH_ARTIFACTS for another count) and the component "huge" (one artifact
// of 1 GiB, ZK_BENCH_HUGE_MIB for another size; 0 leaves it out), published with zkpublish and
// served by Debian's nginx. The installation holds "bulk" and "huge" one version older, without
// their artifacts, and the utility with the tool.
//
//   Update: one update run of "bulk" with an in-process UpdateService, from updateComponents to
//           the component event (the check before it is not measured): 100 downloads three at a
//           time, each unpacked by the extraction tool, the component installed and finalised.
//   SignedUpdate: the same run from a center signed with the example key and carrying every
//           artifact's size and SHA-256, for a host that trusts the key: each download capped and
//           hashed as it arrives. (Update's center has no digests, and its host trusts no key.)
//   Floor:  curl --parallel --parallel-max 3 fetching the same 100 archives, then the extraction
//           tool unpacking each.
//
// After the benchmarks, one run of "huge" samples the process's resident memory while the
// 1 GiB artifact downloads, and prints its growth over the memory before the run.
// See bench/run_update_bench.sh.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_centers.h"
#include "bench/bench_process.h"
#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "service/update_controller.h"
#include "service/update_service.h"
#include "testing/http/loopback.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/event_loop.h"
#include "testing/testhost/test_host.h"
#include "update/artifact_downloader.h"
#include "update/update_job.h"
#include "zko/event.h"
#include "zko/version.h"

namespace fs = std::filesystem;

namespace {

std::string artifactName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "bulk/a%03d.bin", i);
    return name;
}

// Resident memory of this process, in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

struct Fixture {
    std::string root;
    std::unique_ptr<httptest::NginxServer> nginx;
    std::unique_ptr<testhost::TestHost> host;
    std::string floorDir;
    std::string trustDir;  // the resource directory with the example key's trusted.pub
    std::string error;
    int artifacts = zkbench::envNumber("ZK_BENCH_ARTIFACTS", 100);
    int hugeMiB = zkbench::envNumber("ZK_BENCH_HUGE_MIB", 1024);

    Fixture() {
        root = httptest::makeTempDirectory("zk-update-bench-");
        const fs::path source = fs::path(root) / "source";
        fs::create_directories(source / "registry");
        fs::create_directories(source / "files" / "bulk");
        std::mt19937_64 random(42);
        std::ofstream list(source / "registry" / "center.artifactlist");
        list << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ArtifactList>\n"
             << " <AritifactDirectory ID=\"bulk\">\n";
        for (int i = 0; i < artifacts; ++i) {
            list << "  <Artifact Revision=\"1\" Location=\"" << artifactName(i)
                 << "\" Url=\"!default\"/>\n";
            zkbench::writeRandom(source / "files" / artifactName(i), 1 << 20, random);
        }
        list << " </AritifactDirectory>\n";
        if (hugeMiB > 0) {
            list << " <AritifactDirectory ID=\"huge\">\n"
                 << "  <Artifact Revision=\"1\" Location=\"huge.bin\" Url=\"!default\"/>\n"
                 << " </AritifactDirectory>\n";
            zkbench::writeRandom(source / "files" / "huge.bin", size_t(hugeMiB) << 20, random);
        }
        list << "</ArtifactList>\n";
        list.close();
        for (const char* id : {"bulk", "huge"}) {
            if (std::string(id) == "huge" && hugeMiB <= 0)
                continue;
            std::ofstream(source / "registry" / (std::string(id) + ".component"))
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Component Type=\"Data\" ID=\""
                << id << "\" Version=\"1.0.0.1\" Name=\"" << id
                << "\" Status=\"Normal\">\n <DirectoryRef ID=\"" << id << "\"/>\n</Component>\n";
        }
        const std::string www = root + "/www";
        trustDir = root + "/trust";
        error = zkbench::publishPlainAndSigned(source.string(), www, trustDir);
        if (!error.empty())
            return;
        fs::remove_all(source);
        nginx = std::make_unique<httptest::NginxServer>(www);
        if (!nginx->started()) {
            error = "nginx: " + nginx->error();
            return;
        }
        host = std::make_unique<testhost::TestHost>(5);
        host->installComponent("bulk", zko::Version(1, 0, 0, 0));
        host->installComponent("huge", zko::Version(1, 0, 0, 0));
        host->installUtility(ZK_UNRAR_PATH);
        floorDir = root + "/floor";
        fs::create_directories(floorDir);
        useCenter(false);
    }
    // The plain center and a host that trusts no key, or the signed one and a host trusting it.
    void useCenter(bool signedCenter) { zkbench::useCenter(*host, *nginx, signedCenter, trustDir); }
    ~Fixture() {
        host.reset();
        nginx.reset();
        httptest::removeTree(root);
    }

    // A fresh service whose check has found the updates; null on failure.
    zko::ref_ptr<UpdateService> checkedService() {
        host->eventBus.events.clear();
        zko::ref_ptr<UpdateService> service(new UpdateService);
        service->checkForUpdates();
        if (!testhost::runLoopUntil([&] { return !host->eventBus.events.empty(); }, 60000) ||
            !service->controller->updatesAvailable)
            return nullptr;
        host->eventBus.events.clear();
        return service;
    }
    // Runs the update of `id` until its component event; true on code 0.
    bool update(UpdateService& service, const std::string& id,
                const std::function<void()>& whileRunning = {}) {
        if (service.updateComponents({id}) != std::vector<std::string>{id})
            return false;
        const bool ended = testhost::runLoopUntil(
            [&] {
                if (whileRunning)
                    whileRunning();
                return !host->eventBus.events.empty();
            },
            600000);
        const auto* event =
            ended ? dynamic_cast<const zko::ComponentEvent*>(host->eventBus.events.back().get())
                  : nullptr;
        return event && event->code == 0;
    }
    void clearInstallation() {
        for (const std::string& dir :
             {host->fileService->working, host->fileService->alternateStore,
              host->fileService->componentRegistry, floorDir}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
    }
};

Fixture* g_fixture = nullptr;

void runUpdates(benchmark::State& state, bool signedCenter) {
    if (!g_fixture->error.empty()) {
        state.SkipWithError(g_fixture->error.c_str());
        return;
    }
    g_fixture->useCenter(signedCenter);
    for (auto _ : state) {
        state.PauseTiming();
        g_fixture->clearInstallation();
        zko::ref_ptr<UpdateService> service = g_fixture->checkedService();
        if (!service) {
            state.SkipWithError("the check did not find the updates");
            return;
        }
        state.ResumeTiming();
        const bool ok = g_fixture->update(*service, "bulk");
        state.PauseTiming();
        g_fixture->host->eventBus.events.clear();
        service.reset();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the update failed");
            break;
        }
    }
    g_fixture->useCenter(false);
}

void Update(benchmark::State& state) {
    runUpdates(state, false);
}

void SignedUpdate(benchmark::State& state) {
    runUpdates(state, true);
}

void Floor(benchmark::State& state) {
    if (!g_fixture->error.empty()) {
        state.SkipWithError(g_fixture->error.c_str());
        return;
    }
    const std::string dir = g_fixture->floorDir;
    for (auto _ : state) {
        state.PauseTiming();
        g_fixture->clearInstallation();
        std::vector<std::string> curl{"/usr/bin/curl", "-sf", "--parallel", "--parallel-max", "3"};
        for (int i = 0; i < g_fixture->artifacts; ++i) {
            curl.push_back("-o");
            curl.push_back(dir + "/" + std::to_string(i) + ".rar");
            curl.push_back(g_fixture->nginx->url("/center/" + artifactName(i) + ".rar"));
        }
        state.ResumeTiming();
        bool ok = zkbench::runQuiet(curl) == 0;
        for (int i = 0; ok && i < g_fixture->artifacts; ++i)
            ok = zkbench::runQuiet({ZK_UNRAR_PATH, "x", "-o+",
                                    dir + "/" + std::to_string(i) + ".rar", dir + "/out/"}) == 0;
        if (!ok) {
            state.SkipWithError("curl or the extraction tool failed");
            return;
        }
    }
}

BENCHMARK(Update)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SignedUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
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
    out << "Generating and publishing the update center..." << std::endl;
    g_fixture = new Fixture;
    if (!g_fixture->error.empty())
        out << g_fixture->error << std::endl;

    zkbench::RatioReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.ms("Update") > 0 && reporter.ms("Floor") > 0)
        out << "update / floor = " << reporter.ms("Update") / reporter.ms("Floor") << std::endl;
    if (reporter.ms("Update") > 0 && reporter.ms("SignedUpdate") > 0)
        out << "signed and hashed / plain = " << reporter.ms("SignedUpdate") / reporter.ms("Update")
            << std::endl;

    if (g_fixture->error.empty() && g_fixture->hugeMiB > 0) {
        g_fixture->clearInstallation();
        zko::ref_ptr<UpdateService> service = g_fixture->checkedService();
        const long before = residentKiB();
        long peak = before;
        bool ok = service && g_fixture->update(*service, "huge",
                                               [&] { peak = std::max(peak, residentKiB()); });
        out << "huge artifact (" << g_fixture->hugeMiB << " MiB): " << (ok ? "updated" : "FAILED")
            << ", resident memory " << before / 1024 << " MiB before, peak growth during the run "
            << (peak - before) << " KiB" << std::endl;
        g_fixture->host->eventBus.events.clear();
        service.reset();
    }

    delete g_fixture;
    testhost::releaseEventLoop();
    wxSocketBase::Shutdown();
    out.flush();
    return 0;
}
