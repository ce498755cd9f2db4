// Makes the data of the tools' benchmark (bench/run_tools_bench.sh):
//   tools_bench_data tree DIR [FILES [BYTES]]   an update-center source tree of FILES files
//                                               (default 2000) of BYTES bytes in all (default
//                                               1 GiB) of incompressible data, in one component
//   tools_bench_data rar DIR ARCHIVE            a stored RAR 5 archive of the files below DIR
//                                               (no directory entries: bsdtar -xO cannot
//                                               read those of RAR 5)
//   tools_bench_data small DIR FILES MIN MAX    FILES files of MIN to MAX bytes each (evenly
//                                               spread) of incompressible data, 100 to a
//                                               directory: DIR/dNNN/fNNNNNN.bin
//   tools_bench_data rar5dirs DIR ARCHIVE       a stored RAR 5 archive of everything below DIR,
//                                               directories before their content
//   tools_bench_data rar4dirs DIR ARCHIVE       the same as RAR 4
// The same arguments give the same bytes.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "rar4_stored.h"
#include "rar_writer.h"

namespace {

// An existing path counts as success, so a rerun over the same tree goes on. mkdir makes one level
// only: the parent has to exist already, which is why callers create directories from the top
// down.
bool makeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool writeText(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose runs first and unconditionally, so the file is closed even after a short write. Its
    // result counts too, because buffered bytes may reach the disk only here.
    return std::fclose(f) == 0 && ok;
}

// Files below files/dNN/, NN = i / 100, so directories hold 100 files each.
std::string location(size_t i) {
    char name[64];
    // The widths are minimums, so larger indexes just get longer names: 250 gives
    // data/d02/f0250.bin, and 12345 gives data/d123/f12345.bin.
    std::snprintf(name, sizeof name, "data/d%02zu/f%04zu.bin", i / 100, i);
    return name;
}

// The state has to start non-zero: shifts and XORs of zero stay zero, and every word would then be
// 0. The caller keeps the state, so successive calls continue one sequence.
uint64_t nextRandom(uint64_t& state) {  // xorshift64: fast, incompressible enough
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void fillRandom(std::vector<uint64_t>& buffer, uint64_t bytes, uint64_t& state) {
    // Rounds up to whole words and always has at least one: 10 bytes need 2 words (16 bytes), 0
    // bytes still get 1. Callers write only the first `bytes` bytes. The extra word also advances
    // the state, so changing this formula changes the content of all later files.
    buffer.resize(size_t(bytes / 8 + 1));
    for (uint64_t& word : buffer)
        word = nextRandom(state);
}

// Writes the data files first, collecting one artifact line per file in memory, then the two
// registry files that refer to them. The caller guarantees that files is above 0, since the sizes
// are found by dividing by it.
int makeTree(const std::string& dir, size_t files, uint64_t bytes) {
    for (const std::string& d : {dir, dir + "/registry", dir + "/files", dir + "/files/data"})
        if (!makeDirectory(d))
            return std::perror(d.c_str()), 1;
    std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ArtifactList>\n"
        " <AritifactDirectory ID=\"data\">\n";
    uint64_t state = 0x9E3779B97F4A7C15ull;  // xorshift64: fast, incompressible enough
    std::vector<uint64_t> buffer;
    for (size_t i = 0; i < files; ++i) {
        // The remainder is spread one byte each over the first files, so the sizes add up to
        // exactly `bytes`: 10 bytes in 3 files give 4, 3 and 3. With fewer bytes than files the
        // last ones are empty, and the write check below still holds as 0 == 0.
        const uint64_t size = bytes / files + (i < bytes % files ? 1 : 0);
        const std::string loc = location(i);
        list += "  <Artifact Revision=\"1\" Location=\"" + loc + "\" Url=\"!default\"/>\n";
        // The first index of each hundred creates the directory for the next 99 as well. For i =
        // 200 the location is data/d02/f0200.bin, cut at the last slash to data/d02.
        if (i % 100 == 0 && !makeDirectory(dir + "/files/" + loc.substr(0, loc.rfind('/'))))
            return std::perror(loc.c_str()), 1;
        fillRandom(buffer, size, state);
        std::FILE* f = std::fopen((dir + "/files/" + loc).c_str(), "wb");
        if (!f || std::fwrite(buffer.data(), 1, size_t(size), f) != size || std::fclose(f) != 0)
            return std::perror(loc.c_str()), 1;
    }
    list += " </AritifactDirectory>\n</ArtifactList>\n";
    const std::string component =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Component Type=\"Data\" ID=\"data\" Version=\"1.0.0.0\" Name=\"Data\">\n"
        " <DirectoryRef ID=\"data\"/>\n</Component>\n";
    if (!writeText(dir + "/registry/artifacts.artifactlist", list) ||
        !writeText(dir + "/registry/data.component", component))
        return std::perror("registry"), 1;
    return 0;
}

// Needs minBytes <= maxBytes, which main checks. Sizes and contents are drawn from the same
// sequence, so a file's bytes depend on all the files before it.
int makeSmallFiles(const std::string& dir, size_t files, uint64_t minBytes, uint64_t maxBytes) {
    if (!makeDirectory(dir))
        return std::perror(dir.c_str()), 1;
    uint64_t state = 0x2545F4914F6CDD1Dull;
    std::vector<uint64_t> buffer;
    char name[64];
    for (size_t i = 0; i < files; ++i) {
        if (i % 100 == 0) {
            std::snprintf(name, sizeof name, "/d%03zu", i / 100);
            if (!makeDirectory(dir + name))
                return std::perror(name), 1;
        }
        std::snprintf(name, sizeof name, "/d%03zu/f%06zu.bin", i / 100, i);
        // The + 1 makes maxBytes reachable: for 10 to 12 the modulus is 3, giving 10, 11 or 12.
        const uint64_t size = minBytes + nextRandom(state) % (maxBytes - minBytes + 1);
        fillRandom(buffer, size, state);
        std::FILE* f = std::fopen((dir + name).c_str(), "wb");
        if (!f || std::fwrite(buffer.data(), 1, size_t(size), f) != size || std::fclose(f) != 0)
            return std::perror(name), 1;
    }
    return 0;
}

// Every file and directory below `dir`, by relative path, directories before their content.
void collect(const std::string& dir, const std::string& prefix,
             std::map<std::string, bool>& entries) {
    // The names are read completely and the handle closed before any recursion, so deep trees do
    // not hold one open directory per level.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        struct stat st {};
        const std::string path = dir + "/" + n;
        // lstat does not follow symbolic links: a link is entered as a non-directory and never
        // descended into, so a link to a parent cannot cause endless recursion.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        const std::string rel = prefix.empty() ? n : prefix + "/" + n;
        // The map's key order puts directories first: "a" is a prefix of "a/b" and so sorts before
        // it.
        entries[rel] = S_ISDIR(st.st_mode);
        if (S_ISDIR(st.st_mode))
            collect(path, rel, entries);
    }
}

int makeRar(const std::string& dir, const std::string& archive, bool directories) {
    std::map<std::string, bool> entries;
    collect(dir, "", entries);
    zkrar::RarWriter w;
    bool ok = w.create(archive);
    // After the first failure `ok` short-circuits all further writer calls, close() included.
    // Without `directories` a directory entry counts as done with nothing written, while the files
    // below it keep their full relative path.
    for (const auto& [name, isDirectory] : entries)
        ok = ok && (isDirectory ? !directories || w.addDirectory(name)
                                : w.addFile(name, dir + "/" + name));
    ok = ok && w.close();
    if (!ok)
        std::fprintf(stderr, "tools_bench_data: %s\n", w.error().c_str());
    return ok ? 0 : 1;
}

bool readFile(const std::string& path, std::string& data) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    data.clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        data.append(buffer, n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must
    // be asked before fclose.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// A RAR 4 archive of stored entries (the RAR writer writes RAR 5 only): the main header, one
// file header per entry (Unix host, 2000-01-01, CRC32 of the data, 16-bit header CRCs), the end.
int makeRar4(const std::string& dir, const std::string& archive) {
    std::map<std::string, bool> entries;
    collect(dir, "", entries);
    std::FILE* f = std::fopen(archive.c_str(), "wb");
    if (!f)
        return std::perror(archive.c_str()), 1;
    std::string out = zkrar4::start();
    std::string data;
    bool ok = true;
    for (const auto& [name, isDirectory] : entries) {
        data.clear();
        if (!isDirectory && !readFile(dir + "/" + name, data)) {
            ok = false;
            std::perror(name.c_str());
            break;
        }
        out += zkrar4::entry(name, data, isDirectory);
        if (out.size() > (1 << 20)) {
            ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
            out.clear();
        }
    }
    out += zkrar4::end();
    ok = ok && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "tools_bench_data: cannot write %s\n", archive.c_str());
    return ok ? 0 : 1;
}

}  // namespace

// Exit code 0 means success, 1 a failed run and 2 wrong usage. A branch whose numbers are unusable
// falls through to the usage text; strtoull turns non-numeric text into 0, so a FILES of "abc"
// ends there too.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args.size() <= 4 && args[0] == "tree") {
        const size_t files = args.size() > 2 ? std::strtoull(args[2].c_str(), nullptr, 10) : 2000;
        const uint64_t bytes =
            args.size() > 3 ? std::strtoull(args[3].c_str(), nullptr, 10) : uint64_t(1) << 30;
        if (files > 0)
            return makeTree(args[1], files, bytes);
    }
    if (args.size() == 5 && args[0] == "small") {
        const size_t files = std::strtoull(args[2].c_str(), nullptr, 10);
        const uint64_t minBytes = std::strtoull(args[3].c_str(), nullptr, 10);
        const uint64_t maxBytes = std::strtoull(args[4].c_str(), nullptr, 10);
        if (files > 0 && minBytes <= maxBytes)
            return makeSmallFiles(args[1], files, minBytes, maxBytes);
    }
    if (args.size() == 3 && args[0] == "rar")
        return makeRar(args[1], args[2], false);
    if (args.size() == 3 && args[0] == "rar5dirs")
        return makeRar(args[1], args[2], true);
    if (args.size() == 3 && args[0] == "rar4dirs")
        return makeRar4(args[1], args[2]);
    std::fputs(
        "usage: tools_bench_data tree DIR [FILES [BYTES]] | rar DIR ARCHIVE |\n"
        "       small DIR FILES MIN MAX | rar5dirs DIR ARCHIVE | rar4dirs DIR ARCHIVE\n",
        stderr);
    return 2;
}
