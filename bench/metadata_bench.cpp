// Loading generated registries and version lists of 1,000, 10,000 and 100,000 components (three
// artifacts each), side by side with the I/O floor of the same files: `cat` reading every file of
// the registry directory to /dev/null. Reports the time per component, and at the end the ratio
// of each load to its floor, the growth of the time per component from the smallest to the
// largest size, and the peak memory of one load against the files' total size. See
// bench/run_registry_bench.sh.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <wx/xml/xml.h>

#include "bench/ratio_reporter.h"
#include "metadata/remote_component_set.h"
#include "zko/component.h"
#include "zko/log.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

const int kSizes[] = {1000, 10000, 100000};

// Generated inputs, made once per size and removed at exit.
class Inputs {
public:
    ~Inputs() {
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }

    // A registry directory: one artifact list with a directory of three artifacts per component,
    // and one ".component" file per component referring to its directory.
    const std::string& registry(int count) {
        std::string& dir = registries_[count];
        if (!dir.empty())
            return dir;
        dir = (fs::path(root()) / ("registry-" + std::to_string(count))).string();
        fs::create_directories(dir);
        std::ofstream list(fs::path(dir) / "center.artifactlist");
        list << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ArtifactList>\n";
        for (int i = 0; i < count; ++i) {
            const std::string id = componentId(i);
            list << " <AritifactDirectory ID=\"" << id << "\">\n";
            for (int a = 0; a < 3; ++a) {
                list << "  <Artifact Revision=\"" << a + 1 << "\" Location=\"" << id << "/file" << a
                     << ".bin\" Url=\"" << (a == 2 ? "!server/files/!location" : "!default")
                     << "\"/>\n";
            }
            list << " </AritifactDirectory>\n";
            std::ofstream component(fs::path(dir) / (id + ".component"));
            component << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      << "<Component Type=\"Application\" ID=\"" << id << "\" Version=\"1.0."
                      << i % 100 << '.' << i << "\" Name=\"Component " << i
                      << "\" ReleaseType=\"Release\" Status=\"Normal\">\n"
                      << " <DirectoryRef ID=\"" << id << "\"/>\n</Component>\n";
        }
        list << "</ArtifactList>\n";
        return dir;
    }

    // A "simpleversion" file with one entry per component.
    const std::string& simpleVersion(int count) {
        std::string& path = versionFiles_[count];
        if (!path.empty())
            return path;
        path = (fs::path(root()) / ("simpleversion-" + std::to_string(count))).string();
        std::ofstream out(path);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Components>\n";
        for (int i = 0; i < count; ++i) {
            out << " <Component ReleaseType=\"Release\" ID=\"" << componentId(i)
                << "\" Version=\"1.0." << i % 100 << '.' << i << "\"/>\n";
        }
        out << "</Components>\n";
        return path;
    }

private:
    static std::string componentId(int i) {
        // Not generated in key order, so the maps see inserts all over.
        return "component-" + std::to_string((i * 7919L) % 1000003L) + "-" + std::to_string(i);
    }

    const std::string& root() {
        if (root_.empty()) {
            root_ =
                (fs::temp_directory_path() / ("zkbench-" + std::to_string(::getpid()))).string();
            fs::create_directories(root_);
        }
        return root_;
    }

    std::string root_;
    std::map<int, std::string> registries_;
    std::map<int, std::string> versionFiles_;
};

Inputs& inputs() {
    static Inputs instance;
    return instance;
}

// Log lines are formatted at the default level, as in the module, but not written anywhere.
void quietLog() {
    zko::g_level = 5;
    zko::setLogSink([](int, const std::string&) {});
}

void setPerComponent(benchmark::State& state, int count) {
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["per_component"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoadRegistry(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& dir = inputs().registry(count);
    quietLog();
    for (auto _ : state) {
        zko::ref_ptr<RemoteComponentSet> set(new RemoteComponentSet);
        set->loadRegistry(dir, wxS("http://127.0.0.1:8080/center/registry.rar"));
        state.PauseTiming();  // releasing the set is not part of the load
        if (set->kind != RemoteComponentSet::Kind::Registry ||
            set->components.size() != static_cast<size_t>(count))
            state.SkipWithError("registry did not load");
        benchmark::DoNotOptimize(set->components.size());
        set.reset();
        state.ResumeTiming();
    }
    setPerComponent(state, count);
}

// The names of the registry's files, in chunks that fit one command line, and their total size.
struct FileList {
    std::vector<std::vector<std::string>> chunks;
    unsigned long long bytes = 0;
};

// In byte-wise name order, as `LC_ALL=C cat dir/*` reads them and as the load reads them.
FileList listFiles(const std::string& dir) {
    FileList list;
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(dir)) {
        paths.push_back(entry.path().string());
        list.bytes += entry.file_size();
    }
    std::sort(paths.begin(), paths.end());
    size_t chunkBytes = 0;
    for (std::string& path : paths) {
        if (list.chunks.empty() || chunkBytes + path.size() > 512 * 1024) {
            list.chunks.emplace_back();
            chunkBytes = 0;
        }
        chunkBytes += path.size() + 1;
        list.chunks.back().push_back(std::move(path));
    }
    return list;
}

// Runs /bin/cat on the paths, output to /dev/null. True on exit code 0.
bool cat(const std::vector<std::string>& paths) {
    std::vector<char*> args;
    args.push_back(const_cast<char*>("/bin/cat"));
    args.push_back(const_cast<char*>("--"));
    for (const auto& p : paths)
        args.push_back(const_cast<char*>(p.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The floor of a load: every file of the registry directory read once by `cat`.
void BM_CatRegistry(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const FileList files = listFiles(inputs().registry(count));
    for (auto _ : state) {
        for (const auto& chunk : files.chunks) {
            if (!cat(chunk)) {
                state.SkipWithError("cat failed");
                return;
            }
        }
    }
    setPerComponent(state, count);
}

// A value of /proc/self/status in bytes ("VmHWM", "VmRSS"), or -1.
long long statusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength &&
            line[keyLength] == ':')
            return std::atoll(line.c_str() + keyLength + 1) * 1024;
    }
    return -1;
}

// The peak resident memory one load adds, in a fresh process (this program started again with
// --peak-memory DIR): the high-water mark is reset (/proc/self/clear_refs) just before the load
// and read after it. A fresh process, because freed memory that an earlier load left to the
// allocator would hide what this one needs. Prints the bytes; exit code 0 when measured.
int peakMemoryMain(const std::string& dir) {
    quietLog();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long long before = statusBytes("VmRSS");
    zko::ref_ptr<RemoteComponentSet> set(new RemoteComponentSet);
    set->loadRegistry(dir, wxS("http://127.0.0.1:8080/center/registry.rar"));
    const long long high = statusBytes("VmHWM");
    if (set->kind != RemoteComponentSet::Kind::Registry || before < 0 || high < 0)
        return 1;
    std::printf("%lld\n", high - before);
    return 0;
}

// One load of the registry directory and nothing else, for timing the load as a whole process
// (bench/run_zkhost_bench.sh registry N). Exit code 0 when it loaded.
int loadMain(const std::string& dir) {
    quietLog();
    zko::ref_ptr<RemoteComponentSet> set(new RemoteComponentSet);
    set->loadRegistry(dir, wxS("http://127.0.0.1:8080/center/registry.rar"));
    return set->kind == RemoteComponentSet::Kind::Registry ? 0 : 1;
}

// Runs peakMemoryMain in a new process; the peak in bytes, or -1.
long long loadPeakBytes(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    char self[] = "/proc/self/exe";
    char flag[] = "--peak-memory";
    std::string dirArg = dir;
    char* args[] = {self, flag, &dirArg[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[64];
    ssize_t n;
    while (spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || out.empty())
        return -1;
    return std::atoll(out.c_str());
}

void BM_ReadSimpleVersionFile(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& path = inputs().simpleVersion(count);
    quietLog();
    for (auto _ : state) {
        zko::ref_ptr<RemoteComponentSet> set(new RemoteComponentSet);
        set->readSimpleVersionFile(path);
        if (set->kind != RemoteComponentSet::Kind::VersionList ||
            set->versions.size() != static_cast<size_t>(count))
            state.SkipWithError("version list did not load");
        benchmark::DoNotOptimize(set->versions.size());
    }
    setPerComponent(state, count);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int count : kSizes)
        b->Arg(count);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LoadRegistry)->Apply(sizes);
BENCHMARK(BM_CatRegistry)->Apply(sizes);
BENCHMARK(BM_ReadSimpleVersionFile)->Apply(sizes);

const int kArtifactSizes[] = {1000, 10000, 30000};

void setPerArtifact(benchmark::State& state, int count) {
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["per_artifact"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

zko::ref_ptr<zko::Artifact> makeArtifact(const std::string& directory, int i) {
    zko::ref_ptr<zko::Artifact> artifact(new zko::Artifact);
    artifact->revision = 1;
    artifact->directory = directory;
    artifact->location = "files/" + directory + "/file-" + std::to_string(i) + ".dat";
    artifact->url = wxT("!default");
    return artifact;
}

// One component with `count` artifacts, as a registry load builds it: half of them given by
// location (ArtifactRef), the other half by one directory (DirectoryRef), every tenth location
// of the directory also given by location, so the duplicates rule has work to do.
struct ManyArtifacts {
    std::map<std::string, zko::ArtifactList> byDirectory;
    std::map<std::string, zko::ref_ptr<zko::Artifact>> byLocation;
    zko::Component refs;

    explicit ManyArtifacts(int count) {
        refs.id = "big";
        const int half = count / 2;
        for (int i = 0; i < half; ++i) {
            zko::ref_ptr<zko::Artifact> artifact = makeArtifact("single", i);
            byLocation[artifact->location] = artifact;
            refs.artifactRefs.push_back(artifact->location);
        }
        zko::ArtifactList& listed = byDirectory["bulk"];
        for (int i = 0; i < count - half; ++i) {
            zko::ref_ptr<zko::Artifact> artifact = makeArtifact("bulk", i);
            listed.push_back(artifact);
            byLocation[artifact->location] = artifact;
            if (i % 10 == 0)
                refs.artifactRefs.push_back(artifact->location);
        }
        refs.directoryRefs.push_back("bulk");
    }
};

// Component::doArtifacts on one component with many artifacts (the copy of the references it
// starts from is timed too: linear and small).
void BM_ComponentWithManyArtifacts(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const ManyArtifacts input(count);
    for (auto _ : state) {
        zko::Component component;
        component.artifactRefs = input.refs.artifactRefs;
        component.directoryRefs = input.refs.directoryRefs;
        zko::Component::doArtifacts(component, input.byDirectory, input.byLocation);
        if (component.artifacts.size() != static_cast<size_t>(count)) {
            state.SkipWithError("wrong number of artifacts");
            break;
        }
        benchmark::DoNotOptimize(component.artifacts.data());
    }
    setPerArtifact(state, count);
}

// Component::saveToXMLNode of the same component: one element per artifact (releasing the
// element is timed too).
void BM_SaveComponentWithManyArtifacts(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ManyArtifacts input(count);
    zko::Component& component = input.refs;
    zko::Component::doArtifacts(component, input.byDirectory, input.byLocation);
    for (auto _ : state) {
        std::unique_ptr<wxXmlNode> node(component.createXMLNode());
        if (!component.saveToXMLNode(node.get())) {
            state.SkipWithError("saveToXMLNode failed");
            break;
        }
        benchmark::DoNotOptimize(node->GetChildren());
    }
    setPerArtifact(state, count);
}

void artifactSizes(benchmark::internal::Benchmark* b) {
    for (int count : kArtifactSizes)
        b->Arg(count);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ComponentWithManyArtifacts)->Apply(artifactSizes);
BENCHMARK(BM_SaveComponentWithManyArtifacts)->Apply(artifactSizes);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peak-memory") == 0)
        return peakMemoryMain(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0)
        return loadMain(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    zkbench::RatioReporter reporter(benchmark::ConsoleReporter::OO_Defaults);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The time of a benchmark and size, 0 when it did not run.
    const auto ms = [&reporter](const std::string& function, int count) {
        return reporter.ms(function + "/" + std::to_string(count));
    };

    std::printf("\n%-12s %12s %12s %14s\n", "components", "load (ms)", "cat (ms)", "load / cat");
    double firstPer = 0, lastPer = 0;
    int first = 0, last = 0;
    for (int count : kSizes) {
        const double load = ms("BM_LoadRegistry", count);
        const double floor = ms("BM_CatRegistry", count);
        if (load <= 0)
            continue;
        if (floor > 0)
            std::printf("%-12d %12.2f %12.2f %14.2f\n", count, load, floor, load / floor);
        if (!first) {
            first = count;
            firstPer = load / count;
        }
        last = count;
        lastPer = load / count;
    }
    if (first && last != first) {
        std::printf("growth of the load per component, %d to %d: %.2f (n log n allows %.2f)\n",
                    first, last, lastPer / firstPer,
                    std::log(double(last)) / std::log(double(first)));
    }
    for (const char* function :
         {"BM_ComponentWithManyArtifacts", "BM_SaveComponentWithManyArtifacts"}) {
        const int small = kArtifactSizes[0];
        const int large = kArtifactSizes[std::size(kArtifactSizes) - 1];
        const double a = ms(function, small);
        const double b = ms(function, large);
        if (a > 0 && b > 0) {
            std::printf("%s: growth per artifact, %d to %d: %.2f (linear: 1, n log n: %.2f)\n",
                        function, small, large, (b / large) / (a / small),
                        std::log(double(large)) / std::log(double(small)));
        }
    }
    if (std::getenv("ZK_BENCH_NO_MEMORY") == nullptr) {
        quietLog();
        std::printf("\n%-12s %14s %14s %14s\n", "components", "files (MB)", "peak (MB)",
                    "peak / files");
        for (int count : kSizes) {
            const std::string& dir = inputs().registry(count);
            const double files = static_cast<double>(listFiles(dir).bytes);
            const long long peak = loadPeakBytes(dir);
            if (peak < 0) {
                std::printf("%-12d cannot measure the peak memory\n", count);
                continue;
            }
            std::printf("%-12d %14.2f %14.2f %14.2f\n", count, files / 1e6, peak / 1e6,
                        peak / files);
        }
    }
    return 0;
}
