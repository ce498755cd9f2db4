// Loading generated registries and version lists of 1,000, 10,000 and 100,000 components (three
// artifacts each). Reports the time per component; compare the sizes side by side:
//   metadata_bench --benchmark_filter='Load'

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

#include "metadata/remote_component_set.h"
#include "zko/log.h"

namespace fs = std::filesystem;

namespace {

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
        if (set->kind != 2 || set->components.size() != static_cast<size_t>(count))
            state.SkipWithError("registry did not load");
        benchmark::DoNotOptimize(set->components.size());
    }
    setPerComponent(state, count);
}

void BM_ReadSimpleVersionFile(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& path = inputs().simpleVersion(count);
    quietLog();
    for (auto _ : state) {
        zko::ref_ptr<RemoteComponentSet> set(new RemoteComponentSet);
        set->readSimpleVersionFile(path);
        if (set->kind != 1 || set->versions.size() != static_cast<size_t>(count))
            state.SkipWithError("version list did not load");
        benchmark::DoNotOptimize(set->versions.size());
    }
    setPerComponent(state, count);
}

BENCHMARK(BM_LoadRegistry)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadSimpleVersionFile)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
