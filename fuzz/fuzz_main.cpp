// Picks the fuzz target named by -target=NAME (or $ZK_FUZZ_TARGET). Built with libFuzzer when
// the compiler has it (ZK_LIBFUZZER); otherwise a replay driver that runs the target once over
// each file given (directories: each file inside), so the committed corpora are cases of the
// suite in every build.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

const zkfuzz::Target* selected = nullptr;

const zkfuzz::Target* find(const std::string& name) {
    for (const zkfuzz::Target* t = zkfuzz::kTargets; t->name; ++t)
        if (name == t->name)
            return t;
    return nullptr;
}

void usage() {
    std::fprintf(stderr, "usage: zkfuzz -target=NAME [libFuzzer options] [corpus...]\ntargets:\n");
    for (const zkfuzz::Target* t = zkfuzz::kTargets; t->name; ++t)
        std::fprintf(stderr, "  %-18s %s\n", t->name, t->summary);
}

// Takes -target=NAME out of the arguments; exits with the usage when no known target is named.
void selectTarget(int* argc, char*** argv) {
    std::string name;
    if (const char* env = std::getenv("ZK_FUZZ_TARGET"))
        name = env;
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        if (std::strncmp(arg, "-target=", 8) == 0)
            name = arg + 8;
        else
            (*argv)[out++] = (*argv)[i];
    }
    *argc = out;
    (*argv)[out] = nullptr;
    selected = find(name);
    if (!selected) {
        if (!name.empty())
            std::fprintf(stderr, "zkfuzz: no target named \"%s\"\n", name.c_str());
        usage();
        std::exit(2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    selected->run(data, size);
    return 0;
}

#ifdef ZK_LIBFUZZER

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    selectTarget(argc, argv);
    return 0;
}

#else

namespace {

void collectFiles(const std::string& path, std::vector<std::string>& files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "zkfuzz: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        collectFiles(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
    selectTarget(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')  // libFuzzer's options mean nothing here
            collectFiles(argv[i], files);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    std::printf("zkfuzz: %s: %zu inputs ran\n", selected->name, files.size());
    return 0;
}

#endif
