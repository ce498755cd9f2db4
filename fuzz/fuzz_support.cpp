/*
 * Gives the fuzz targets their work on disk and a one-time set-up of the toolkit. Inputs are
 * written below a directory made on first use, and a tree on disk is read back as a map that can
 * be compared with an expected one. Failed set-up or writing aborts through ZK_FUZZ_CHECK, whereas
 * reading and removing pass over what they cannot open.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <wx/init.h>

#include "fuzz_target.h"
#include "zko/log.h"

namespace zkfuzz {

// Uses lstat, so a symbolic link is itself unlinked and its target stays untouched. A missing path
// is no error.
void removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    // A directory may come without owner permissions; the chmod lets its entries be listed and
    // removed.
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..")
                    removeTree(path + "/" + name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

namespace {

// Never deleted, so the exit handler can still read it.
std::string* scratch = nullptr;

void removeScratch() {
    if (scratch)
        removeTree(*scratch);
}

// Recurses with `relative` growing: "" then "a" then "a/b". A directory that cannot be opened
// keeps its own node but gets no children.
void collect(const std::string& root, const std::string& relative,
             std::map<std::string, Node>& tree) {
    DIR* dir = ::opendir((root + (relative.empty() ? "" : "/" + relative)).c_str());
    if (!dir)
        return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + rel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0)
            continue;
        Node node;
        if (S_ISDIR(st.st_mode)) {
            node.type = 'd';
            tree[rel] = node;
            collect(root, rel, tree);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            node.type = 'l';
            char target[4096];
            // readlink adds no terminating zero, so the length comes from n.
            const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
            if (n > 0)
                node.content.assign(target, size_t(n));
        } else if (S_ISREG(st.st_mode)) {
            node.type = 'f';
            // Counted for regular files only; directories and links keep the default 1, so nodes
            // compare equal whatever the file system counts for them.
            node.links = unsigned(st.st_nlink);
            const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[65536];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
                node.content.append(buffer, size_t(n));
            if (fd >= 0)
                ::close(fd);
        }
        tree[rel] = node;
    }
    ::closedir(dir);
}

}  // namespace

const std::string& scratchDirectory() {
    if (!scratch) {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zkfuzz-XXXXXX";
        ZK_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        scratch = new std::string(pattern);
        std::atexit(removeScratch);
    }
    return *scratch;
}

void writeFile(const std::string& path, const void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ZK_FUZZ_CHECK(fd >= 0);
    const auto* p = static_cast<const char*>(data);
    // write may take fewer bytes than asked; size 0 leaves an empty file.
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        ZK_FUZZ_CHECK(n > 0);
        p += n;
        size -= size_t(n);
    }
    ::close(fd);
}

std::map<std::string, Node> readTree(const std::string& root) {
    std::map<std::string, Node> tree;
    collect(root, "", tree);
    return tree;
}

void initialiseToolkit() {
    static std::unique_ptr<wxInitializer> toolkit;
    if (toolkit)
        return;
    toolkit = std::make_unique<wxInitializer>();
    ZK_FUZZ_CHECK(toolkit->IsOk());
    zko::g_level = 7;  // every statement is formatted (and dropped): its code runs too
    zko::setLogSink([](int, const std::string&) {});
}

}  // namespace zkfuzz
