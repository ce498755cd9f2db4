// The downloads' transport against nginx on loopback, side by side with curl, in one run.
//
// Setup (not measured): random files of 256 MiB and 1 GiB (ZK_BENCH_SIZES_MIB, comma-separated)
// and 100 artifacts of 256 KiB (ZK_BENCH_ARTIFACTS, ZK_BENCH_ARTIFACT_KIB) in a temporary
// directory served by Debian's nginx.
//
// Large files, each case ZK_BENCH_REPEAT times (default 5), the cases of a round in random order:
//   thread: the artifact download thread (AFDownloadThread) fetching the file, its events handled
//           by the toolkit's event loop on the main thread, until EVT_AF_DOWNLOADED, then an
//           fsync of the file (the thread does not sync it: the update run syncs what it
//           unpacks at its commit);
//   curl:   `curl -s -o FILE URL`, then an fsync of FILE (the same durability).
// 100 artifacts, one after another, each on a thread of its own in the thread's read loop:
//   reused:   the libcurl stream with the module's shared connection cache;
//   one each: the libcurl stream with a new connection for every artifact;
//   curl:     one curl process fetching all 100 (it reuses its connection), then an fsync of each.
// Wall time, and CPU time of the whole process and of its children (curl); medians. Every output
// file is removed and the page cache written back (sync) between cases, not measured.
// See bench/run_transport_bench.sh.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/socket.h>
#include <wx/url.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/bench_support.h"
#include "platform/file_io.h"
#include "platform/http_input_stream.h"
#include "testing/http/loopback.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/event_loop.h"
#include "testing/testhost/test_host.h"
#include "update/af_download_thread.h"
#include "update/af_events.h"
#include "zko/strings.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds of the process (every thread) and of its reaped children so far.
double cpuSeconds() {
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

bool syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

uint64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The artifact thread's read loop over the stream: blocks of 32 x 8092 bytes, written, synced.
bool fetchInLoop(zkplatform::HttpInputStream* input, const std::string& url,
                 const std::string& path) {
    if (!input->open(wxURL(wxString::FromUTF8(url.c_str()))))
        return false;
    const int output = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0)
        return false;
    std::vector<char> buffer(32 * 8092);
    bool ok = true;
    while (!input->Eof()) {
        if (input->GetLastError() != wxSTREAM_NO_ERROR) {
            ok = false;
            break;
        }
        input->Read(buffer.data(), buffer.size());
        const size_t count = input->LastRead();
        if (count > 0 && !zkplatform::writeAll(output, buffer.data(), count)) {
            ok = false;
            break;
        }
    }
    ok = ok && input->Eof() && ::fdatasync(output) == 0;
    return ::close(output) == 0 && ok;
}

// Runs the download on a thread of its own, as each download has.
bool onThread(const std::function<bool()>& work) {
    bool ok = false;
    std::thread worker([&] { ok = work(); });
    worker.join();
    return ok;
}

bool fetchCurlStream(const std::string& url, const std::string& path, bool reuse) {
    return onThread([&] {
        // One cache for every stream of the run, as the module's downloads have.
        static const std::shared_ptr<zkplatform::HttpConnectionCache> connections =
            zkplatform::makeHttpConnectionCache();
        zkplatform::HttpSettings settings;
        settings.reuseConnections = reuse;
        settings.connections = connections;
        zkplatform::HttpInputStream input(settings);
        return fetchInLoop(&input, url, path);
    });
}

// The artifact download thread itself, its events handled on this (the main) thread.
class Sink : public wxEvtHandler {
public:
    Sink() {
        Bind(EVT_AF_DOWNLOADED, [this](wxThreadEvent&) { outcome = 1; });
        Bind(EVT_AF_FAILED, [this](wxThreadEvent&) { outcome = -1; });
        Bind(EVT_AF_SIZE, [](wxThreadEvent&) {});
        Bind(EVT_AF_PROGRESS, [this](wxThreadEvent&) {
            if (thread)
                thread->takeProgressBlocks();
        });
    }
    AFDownloadThread* thread = nullptr;
    int outcome = 0;
};

bool fetchWithThread(const std::string& url, const std::string& path) {
    Sink sink;
    zko::ref_ptr<AFDownloadThread> thread(
        new AFDownloadThread(&sink, zko::toUnicode(path), zko::toUnicode(url)));
    sink.thread = thread.get();
    testhost::runLoopUntil([&] { return sink.outcome != 0; }, 600000);
    thread.reset();
    sink.thread = nullptr;
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    return sink.outcome == 1;
}

struct Sample {
    double wall = 0;
    double cpu = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Case {
    std::string name;
    std::function<bool()> run;
    std::function<void()> clean;  // before each run, not measured
    std::vector<Sample> samples;
};

// Runs every case `repeat` times, each round in a new random order.
bool interleave(std::vector<Case>& cases, int repeat, std::mt19937_64& random) {
    std::vector<size_t> order(cases.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (int round = 0; round < repeat; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (size_t i : order) {
            Case& c = cases[i];
            c.clean();
            ::sync();
            const double cpuBefore = cpuSeconds();
            const auto start = Clock::now();
            if (!c.run()) {
                std::fprintf(stderr, "%s failed\n", c.name.c_str());
                return false;
            }
            Sample s;
            s.wall = std::chrono::duration<double>(Clock::now() - start).count();
            s.cpu = cpuSeconds() - cpuBefore;
            c.samples.push_back(s);
        }
    }
    return true;
}

void report(const std::string& title, const std::vector<Case>& cases, double mib,
            const std::string& peer) {
    std::map<std::string, Sample> medians;
    std::printf("%s\n", title.c_str());
    std::printf("  %-10s %10s %10s %10s\n", "case", "wall s", "CPU s", "MiB/s");
    for (const Case& c : cases) {
        std::vector<double> walls;
        std::vector<double> cpus;
        for (const Sample& s : c.samples) {
            walls.push_back(s.wall);
            cpus.push_back(s.cpu);
        }
        Sample m{median(walls), median(cpus)};
        medians[c.name] = m;
        std::printf("  %-10s %10.3f %10.3f %10.1f\n", c.name.c_str(), m.wall, m.cpu, mib / m.wall);
    }
    const Sample& base = medians[peer];
    for (const Case& c : cases) {
        if (c.name == peer)
            continue;
        std::printf("  %s / %s: wall %.2f, CPU %.2f\n", c.name.c_str(), peer.c_str(),
                    medians[c.name].wall / base.wall, medians[c.name].cpu / base.cpu);
    }
    std::fflush(stdout);
}

}  // namespace

int main() {
    wxInitializer toolkit;
    if (!toolkit.IsOk() || !wxSocketBase::Initialize()) {
        std::fprintf(stderr, "cannot initialise the toolkit\n");
        return 1;
    }
    int status = 0;
    {
        testhost::TestHost host(5);  // the host services the download thread asks for
        const int repeat = zkbench::envNumber("ZK_BENCH_REPEAT", 5);
        const int artifacts = zkbench::envNumber("ZK_BENCH_ARTIFACTS", 100);
        const size_t artifactBytes =
            static_cast<size_t>(zkbench::envNumber("ZK_BENCH_ARTIFACT_KIB", 256)) * 1024;
        std::vector<int> sizes;
        {
            const char* list = std::getenv("ZK_BENCH_SIZES_MIB");
            std::stringstream in(list && *list ? list : "256,1024");
            std::string item;
            while (std::getline(in, item, ','))
                sizes.push_back(std::atoi(item.c_str()));
        }
        const std::string dir = httptest::makeTempDirectory("zk-transport-bench-");
        const std::string www = dir + "/www";
        const std::string out = dir + "/out";
        fs::create_directories(www + "/small");
        fs::create_directories(out);
        std::mt19937_64 random(20261218);
        for (int mib : sizes)
            zkbench::writeRandom(www + "/big" + std::to_string(mib) + ".bin", size_t(mib) << 20,
                                 random);
        for (int i = 0; i < artifacts; ++i)
            zkbench::writeRandom(www + "/small/a" + std::to_string(i) + ".bin", artifactBytes,
                                 random);
        httptest::NginxServer nginx(www);
        if (!nginx.started()) {
            std::fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
            return 1;
        }
        const std::string curl = "/usr/bin/curl";

        for (int mib : sizes) {
            const std::string url = nginx.url("/big" + std::to_string(mib) + ".bin");
            const std::string file = out + "/big.bin";
            const uint64_t expected = uint64_t(mib) << 20;
            auto clean = [&] { fs::remove(file); };
            auto whole = [&] { return fileSize(file) == expected; };
            std::vector<Case> cases;
            cases.push_back(
                {"thread",
                 [&] { return fetchWithThread(url, file) && syncFile(file) && whole(); },
                 clean,
                 {}});
            cases.push_back({"curl",
                             [&] {
                                 return zkbench::runQuiet({curl, "-s", "-o", file, url}) == 0 &&
                                        syncFile(file) && whole();
                             },
                             clean,
                             {}});
            if (!interleave(cases, repeat, random)) {
                status = 1;
                break;
            }
            report(std::to_string(mib) + " MiB from nginx on loopback", cases, mib, "curl");
        }

        if (status == 0 && artifacts > 0) {
            auto name = [&](int i) { return out + "/a" + std::to_string(i) + ".bin"; };
            auto urlOf = [&](int i) { return nginx.url("/small/a" + std::to_string(i) + ".bin"); };
            auto clean = [&] {
                for (int i = 0; i < artifacts; ++i)
                    fs::remove(name(i));
            };
            auto each = [&](const std::function<bool(const std::string&, const std::string&)>& f) {
                for (int i = 0; i < artifacts; ++i)
                    if (!f(urlOf(i), name(i)) || fileSize(name(i)) != artifactBytes)
                        return false;
                return true;
            };
            std::vector<Case> cases;
            cases.push_back({"reused",
                             [&] {
                                 return each([](const std::string& u, const std::string& p) {
                                     return fetchCurlStream(u, p, true);
                                 });
                             },
                             clean,
                             {}});
            cases.push_back({"one each",
                             [&] {
                                 return each([](const std::string& u, const std::string& p) {
                                     return fetchCurlStream(u, p, false);
                                 });
                             },
                             clean,
                             {}});
            cases.push_back({"curl",
                             [&] {
                                 std::vector<std::string> argv{curl, "-s"};
                                 for (int i = 0; i < artifacts; ++i) {
                                     argv.push_back("-o");
                                     argv.push_back(name(i));
                                     argv.push_back(urlOf(i));
                                 }
                                 if (zkbench::runQuiet(argv) != 0)
                                     return false;
                                 for (int i = 0; i < artifacts; ++i)
                                     if (!syncFile(name(i)) || fileSize(name(i)) != artifactBytes)
                                         return false;
                                 return true;
                             },
                             clean,
                             {}});
            if (interleave(cases, repeat, random)) {
                report(std::to_string(artifacts) + " artifacts of " +
                           std::to_string(artifactBytes / 1024) + " KiB, one after another",
                       cases, double(artifacts) * double(artifactBytes) / (1 << 20), "curl");
                const auto connections = nginx.connectionsLogged();
                std::printf("  connections nginx saw in all: %d\n", connections);
            } else {
                status = 1;
            }
        }
        httptest::removeTree(dir);
    }
    testhost::releaseEventLoop();
    return status;
}
