// Fuzz targets of the extraction tool (any archive: nothing lands outside the destination, no
// link leads out of it) and of the RAR writer with the tool (the same tree comes back).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "entry_path.h"
#include "extractor.h"
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "rar_writer.h"

namespace zkfuzz {
namespace {

std::FILE* devNull() {
    static std::FILE* file = std::fopen("/dev/null", "w");
    ZK_FUZZ_CHECK(file != nullptr);
    return file;
}

std::string currentDirectory() {
    char buffer[4096];
    ZK_FUZZ_CHECK(::getcwd(buffer, sizeof buffer) != nullptr);
    return buffer;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path + '/') {
        if (c == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

// Follows `relative` (a path below `root`) component by component, through the symbolic links
// it meets, and tells whether it stays below `root` (a missing component is taken as it is).
bool staysInside(const std::string& root, const std::string& relative) {
    std::vector<std::string> at;  // where the walk is, below root
    std::deque<std::string> left;
    for (const std::string& part : split(relative))
        left.push_back(part);
    int hops = 0;
    while (!left.empty()) {
        const std::string part = left.front();
        left.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (at.empty())
                return false;
            at.pop_back();
            continue;
        }
        std::string path = root;
        for (const std::string& p : at)
            path += "/" + p;
        path += "/" + part;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && hops < 40) {
            ++hops;
            char target[4096];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            ZK_FUZZ_CHECK(n > 0);
            target[n] = 0;
            if (target[0] == '/')
                return false;
            const auto parts = split(target);
            left.insert(left.begin(), parts.begin(), parts.end());
            continue;
        }
        at.push_back(part);
    }
    return true;
}

struct Sandbox {
    std::string root, archive, dest, victim;
    Sandbox() {
        root = scratchDirectory() + "/box";
        removeTree(root);
        ZK_FUZZ_CHECK(::mkdir(root.c_str(), 0700) == 0);
        ZK_FUZZ_CHECK(::mkdir((root + "/outside").c_str(), 0700) == 0);
        archive = root + "/archive";
        dest = root + "/dest";
        victim = root + "/outside/victim";
        writeFile(victim, "original", 8);
    }
    int run(zkunrar::Command command) const {
        zkunrar::Request request;
        request.command = command;
        request.archive = archive;
        request.destination = command == zkunrar::Command::Extract ? dest : std::string();
        const std::string before = currentDirectory();
        const int code = zkunrar::run(request, devNull(), devNull());
        ZK_FUZZ_CHECK(currentDirectory() == before);
        return code;
    }
    // Nothing but the archive, the destination and the untouched victim.
    void checkNothingOutside() const {
        const auto tree = readTree(root);
        for (const auto& entry : tree) {
            const std::string& path = entry.first;
            ZK_FUZZ_CHECK(path == "archive" || path == "dest" || path.rfind("dest/", 0) == 0 ||
                          path == "outside" || path == "outside/victim");
        }
        const auto victimNode = tree.find("outside/victim");
        ZK_FUZZ_CHECK(victimNode != tree.end());
        ZK_FUZZ_CHECK(victimNode->second == (Node{'f', "original", 1}));
        for (const auto& entry : readTree(dest))
            if (entry.second.type == 'l')
                ZK_FUZZ_CHECK(staysInside(dest, entry.first));
    }
};

}  // namespace

// Any bytes as an archive, extracted and tested.
void fuzzExtract(const uint8_t* data, size_t size) {
    Sandbox box;
    writeFile(box.archive, data, size);
    const int extracted = box.run(zkunrar::Command::Extract);
    ZK_FUZZ_CHECK(extracted >= zkunrar::kOk && extracted <= zkunrar::kNoFiles);
    box.checkNothingOutside();
    box.run(zkunrar::Command::Test);
    box.run(zkunrar::Command::List);
}

namespace {

// Reads the input as a sequence of choices.
class Choices {
public:
    Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(size_t count) {
        std::string s;
        while (count-- > 0 && !empty())
            s += char(byte());
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

const char* const kParts[] = {"a",
                              "b",
                              "c d",
                              ".x",
                              "..",
                              ".",
                              "",
                              "C:",
                              "e\xCC\x81",
                              "\xC3\xA9",
                              "x..y",
                              "-",
                              "long-long-long-long-long-long-name"};

std::string path(Choices& in, bool forTarget) {
    const unsigned depth = 1 + in.byte() % 3;
    std::string p;
    for (unsigned i = 0; i < depth; ++i) {
        if (i)
            p += '/';
        unsigned pick = in.byte() % (sizeof kParts / sizeof *kParts);
        // Names keep to parts a safe name can have, most of the time.
        if (!forTarget && (pick == 4 || pick == 5 || pick == 6 || pick == 7) && in.byte() % 4)
            pick = 0;
        p += kParts[pick];
    }
    return p;
}

}  // namespace

// The input as calls of the RAR writer (directories, files, symbolic and hard links); the tool
// gives back the tree the accepted calls describe, and the writer makes exactly the links the
// tool accepts.
void fuzzWriterRoundTrip(const uint8_t* data, size_t size) {
    Sandbox box;
    Choices in(data, size);
    zkrar::RarWriter writer;
    ZK_FUZZ_CHECK(writer.create(box.archive));
    std::map<std::string, Node> expected;
    std::map<std::string, std::string> linkedTo;  // hard link -> file
    std::vector<std::string> files;
    // Whether `name` can be added: new, and no parent of it is something other than a directory.
    auto fits = [&](const std::string& name) {
        if (expected.count(name))
            return false;
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            const auto it = expected.find(name.substr(0, slash));
            if (it != expected.end() && it->second.type != 'd')
                return false;
        }
        for (const auto& entry : expected)
            if (entry.first.rfind(name + "/", 0) == 0)
                return false;  // an implied directory of an earlier entry
        return true;
    };
    auto addParents = [&](const std::string& name) {
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            expected.emplace(name.substr(0, slash), Node{'d', "", 1});
    };
    for (int calls = 0; calls < 24 && !in.empty(); ++calls) {
        const unsigned op = in.byte() % 4;
        const std::string name = path(in, false);
        if (zkrar::RarWriter::checkName(name) != nullptr || !fits(name))
            continue;
        if (op == 0) {
            ZK_FUZZ_CHECK(writer.addDirectory(name));
            addParents(name);
            expected[name] = Node{'d', "", 1};
        } else if (op == 1) {
            const std::string content = in.bytes(in.byte() % 64);
            ZK_FUZZ_CHECK(writer.addData(name, content));
            addParents(name);
            expected[name] = Node{'f', content, 1};
            files.push_back(name);
        } else if (op == 2) {
            const std::string target = path(in, true);
            std::string clean;
            const bool toolAccepts = zkunrar::checkSymlinkTarget(name, target, clean) == nullptr &&
                                     target.size() <= zkrar::RarWriter::kMaxLinkTargetBytes;
            if (!toolAccepts)
                continue;  // the writer would refuse it and stay failed (checked below)
            if (!writer.addSymlink(name, target)) {
                std::fprintf(stderr, "the writer refused: %s\n", writer.error().c_str());
                ZK_FUZZ_CHECK(!"the writer refuses a link the tool accepts");
            }
            addParents(name);
            expected[name] = Node{'l', target, 1};
        } else if (!files.empty()) {
            const std::string& target = files[in.byte() % files.size()];
            if (target.size() > zkrar::RarWriter::kMaxLinkTargetBytes)
                continue;
            ZK_FUZZ_CHECK(writer.addHardLink(name, target));
            addParents(name);
            expected[name] = Node{'f', "", 1};
            linkedTo[name] = target;
        }
    }
    // A target the tool refuses is refused by the writer too.
    {
        std::string target = path(in, true), clean;
        if (zkunrar::checkSymlinkTarget("probe", target, clean) != nullptr) {
            zkrar::RarWriter probe;
            ZK_FUZZ_CHECK(probe.create(box.root + "/probe.rar"));
            ZK_FUZZ_CHECK(!probe.addSymlink("probe", target));
            probe.close();
        }
    }
    ZK_FUZZ_CHECK(writer.close());
    for (const auto& link : linkedTo) {
        Node& file = expected[link.second];
        file.links += 1;
    }
    for (const auto& link : linkedTo)
        expected[link.first] = expected[link.second];
    const int code = box.run(zkunrar::Command::Extract);
    ZK_FUZZ_CHECK(code == (expected.empty() ? zkunrar::kNoFiles : zkunrar::kOk));
    if (!expected.empty())
        ZK_FUZZ_CHECK(readTree(box.dest) == expected);
    box.checkNothingOutside();
    ZK_FUZZ_CHECK(box.run(zkunrar::Command::Test) == code);
}

}  // namespace zkfuzz
