#include "metadata/store_cleanup.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "metadata/installation.h"
#include "metadata/version_compare.h"
#include "platform/file_io.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/log.h"

const char* const kStoreCleanupMark = ".zkupdate.cleanup";
const char* const kStoreCleanupMarkContent = "store clean-up\n";

namespace {

const char kJournalName[] = ".zkupdate.journal";

using Identity = std::pair<dev_t, ino_t>;

std::string unified(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The bytes of the regular files below `path`, links not followed.
uint64_t treeBytes(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode))
        return 0;
    uint64_t total = 0;
    for (const std::string& name : entryNamesIn(path))
        total += treeBytes(path + "/" + name);
    return total;
}

// The file "main" names, as a full path; empty without one.
std::string mainTarget(const std::string& root) {
    std::ifstream in(zko::composeFullFileName(root, "main"), std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty())
        return std::string();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return zko::composeFullFileName(root, unified(line));
}

// A numbered store directory and what is known of it.
struct Candidate {
    std::string store;
    std::string path;
    bool marked = false;      // a run under way (or one that did not commit) adds to it
    bool referenced = false;  // a file in it is named
};

// What the kept registry files, "main" and the caller name: the files (by identity, so that
// differently written paths and links on the way count) and the store directories they lie in.
struct References {
    std::set<Identity> files;
    std::map<Identity, Candidate>* candidates;

    void add(const std::string& path) {
        std::string p = unified(path);
        struct stat st;
        if (::stat(p.c_str(), &st) == 0)
            files.insert({st.st_dev, st.st_ino});
        while (!p.empty()) {
            if (::stat(p.c_str(), &st) == 0) {
                auto found = candidates->find({st.st_dev, st.st_ino});
                if (found != candidates->end()) {
                    found->second.referenced = true;
                    return;
                }
            }
            const size_t slash = p.find_last_of('/');
            if (slash == std::string::npos || slash == 0)
                return;
            p.resize(slash);
        }
    }
};

// The files below `directory` (of a directory that stays) that nothing names, links included
// (not followed), and its empty directories; names that begin with "." (markers, temporary
// files) stay.
void unreferencedFiles(const std::string& directory, const std::set<Identity>& referenced,
                       std::vector<std::string>* out) {
    for (const std::string& name : entryNamesIn(directory)) {
        if (name[0] == '.')
            continue;
        const std::string path = directory + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && entryNamesIn(path).empty())
            out->push_back(path);  // left empty by a removal that was cut short
        else if (S_ISDIR(st.st_mode))
            unreferencedFiles(path, referenced, out);
        else if (!referenced.count({st.st_dev, st.st_ino}))
            out->push_back(path);
    }
}

// Removes `path` and then the directories above it, up to `top` (excluded), that it leaves
// empty; the directories whose entries changed go into `changed`.
bool removeFileAndEmptyParents(const std::string& top, const std::string& path,
                               std::set<std::string>* changed, std::string* error) {
    zkplatform::durabilityPoint("remove", path);
    struct stat st;
    const bool directory = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if ((directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT) {
        *error = std::string("cannot remove ") + path + ": " + ::strerror(errno);
        return false;
    }
    std::string p = path;
    while (true) {
        const size_t slash = p.find_last_of('/');
        if (slash == std::string::npos)
            break;
        const std::string parent = p.substr(0, slash);
        changed->insert(parent);
        if (parent.size() <= top.size())
            break;
        if (!entryNamesIn(parent).empty())
            break;
        zkplatform::durabilityPoint("remove", parent);
        if (::rmdir(parent.c_str()) != 0)
            break;
        changed->erase(parent);
        p = parent;
    }
    return true;
}

bool removeRegistryFile(const std::string& path, std::string* error) {
    zkplatform::durabilityPoint("remove", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = std::string("cannot remove ") + path + ": " + ::strerror(errno);
        return false;
    }
    zko::logLine(7, "Removed from the store: ", path);
    return true;
}

// The directory goes under a staging name first (one synced rename): a removal cut short leaves
// a staging directory, which every repair removes, never a numbered one with part of its files.
bool removeStoreDirectory(const Candidate& candidate, std::string* error) {
    const std::string staging = makeStagingDirectory(candidate.store, error);
    if (staging.empty())
        return false;
    if (!zkplatform::renameDurably(candidate.path, staging)) {
        *error = zkplatform::lastFileError();
        ::rmdir(staging.c_str());
        return false;
    }
    if (!zkplatform::removeTreeNoFollow(staging)) {
        *error = zkplatform::lastFileError();
        return false;
    }
    zko::logLine(7, "Removed from the store: ", candidate.path);
    return true;
}

}  // namespace

bool storeCleanupPending(const std::string& workingDirectory) {
    struct stat st;
    return ::lstat(zko::composeFullFileName(workingDirectory, kStoreCleanupMark).c_str(), &st) == 0;
}

StoreCleanupResult cleanStore(const StoreCleanupPaths& paths,
                              const std::vector<std::string>& keep) {
    StoreCleanupResult result;
    struct stat st;
    // An unfinished registry update names files the registry does not name yet.
    if (::lstat(zko::composeFullFileName(paths.workingDirectory, kJournalName).c_str(), &st) == 0)
        return result;

    // The registry: of each id the two highest versions stay.
    struct File {
        std::string path;
        zko::ref_ptr<zko::Component> component;
    };
    std::map<std::string, std::vector<File>> byId;
    DIR* registry = ::opendir(paths.registryDirectory.c_str());
    if (!registry) {
        // Without the registry every store directory would look unused.
        result.error =
            "cannot read the registry " + paths.registryDirectory + ": " + ::strerror(errno);
        zko::logLine(5, "Cannot clean up the store: ", result.error);
        return result;
    }
    ::closedir(registry);
    for (const std::string& path :
         zko::getAllFilesOfExternsion(paths.registryDirectory, "component")) {
        zko::ref_ptr<zko::Component> component = zko::Component::fromXMLFile(path);
        if (!component) {
            // What it refers to is not known: nothing is removed.
            result.error = "the registry file " + path + " cannot be read";
            zko::logLine(5, "Cannot clean up the store: ", result.error);
            return result;
        }
        byId[component->id].push_back({path, component});
    }
    if (byId.empty())
        return result;  // an installation without registry files: nothing is known to be unused
    result.ran = true;
    std::vector<std::string> registryRemovals;
    std::vector<const zko::Component*> kept;
    for (auto& entry : byId) {
        std::set<zko::Version, bool (*)(const zko::Version&, const zko::Version&)> versions(
            [](const zko::Version& a, const zko::Version& b) { return b < a; });
        for (const File& file : entry.second)
            versions.insert(file.component->version);
        auto it = versions.begin();
        const zko::Version current = *it;
        const zko::Version previous = std::next(it) == versions.end() ? current : *std::next(it);
        for (const File& file : entry.second) {
            if (file.component->version < previous)
                registryRemovals.push_back(file.path);
            else
                kept.push_back(file.component.get());
        }
    }

    // The numbered directories of the stores, by identity.
    std::map<Identity, Candidate> candidates;
    std::set<std::string> seenStores;
    for (const std::string& store : paths.stores) {
        if (store.empty() || !seenStores.insert(store).second)
            continue;
        for (const std::string& name : entryNamesIn(store)) {
            const std::string path = zko::composeFullFileName(store, name);
            if (!isStoreNumber(name) || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            Candidate candidate{store, path, false, false};
            struct stat marker;
            candidate.marked = ::lstat((path + "/" + kIncompleteMarker).c_str(), &marker) == 0;
            candidates.emplace(Identity{st.st_dev, st.st_ino}, candidate);
        }
    }
    References references{{}, &candidates};
    for (const zko::Component* component : kept) {
        for (const zko::ref_ptr<zko::Artifact>& artifact : component->artifacts) {
            if (artifact)
                references.add(artifact->resolve());
        }
    }
    const std::string main = mainTarget(paths.rootDirectory);
    if (!main.empty())
        references.add(main);
    for (const std::string& path : keep)
        references.add(path);

    // Whole directories that nothing names; in the others, the files that nothing names.
    std::vector<const Candidate*> directoryRemovals;
    std::vector<std::pair<const Candidate*, std::string>> fileRemovals;
    for (const auto& entry : candidates) {
        const Candidate& candidate = entry.second;
        if (candidate.marked)
            continue;
        if (!candidate.referenced) {
            directoryRemovals.push_back(&candidate);
            continue;
        }
        std::vector<std::string> files;
        unreferencedFiles(candidate.path, references.files, &files);
        for (const std::string& file : files)
            fileRemovals.emplace_back(&candidate, file);
    }
    std::sort(directoryRemovals.begin(), directoryRemovals.end(),
              [](const Candidate* a, const Candidate* b) { return a->path < b->path; });
    std::sort(fileRemovals.begin(), fileRemovals.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string mark = zko::composeFullFileName(paths.workingDirectory, kStoreCleanupMark);
    if (registryRemovals.empty() && directoryRemovals.empty() && fileRemovals.empty()) {
        // A mark left by a clean-up that was cut short after its last removal.
        if (::lstat(mark.c_str(), &st) == 0) {
            zkplatform::durabilityPoint("remove", mark);
            ::unlink(mark.c_str());
            zkplatform::syncDirectory(paths.workingDirectory);
        }
        return result;
    }

    if (::lstat(mark.c_str(), &st) != 0 &&
        !zkplatform::writeFileAtomically(mark, kStoreCleanupMarkContent)) {
        result.error = zkplatform::lastFileError();
        zko::logLine(5, "Cannot clean up the store: ", result.error);
        return result;
    }
    // The registry files first: a store directory is removed only once no registry file on the
    // disk names it.
    for (const std::string& path : registryRemovals) {
        const uint64_t bytes = treeBytes(path);
        if (!removeRegistryFile(path, &result.error))
            break;
        result.freedBytes += bytes;
        ++result.registryFiles;
        result.removed.push_back(path);
    }
    if (result.error.empty() && !registryRemovals.empty() &&
        !zkplatform::syncDirectory(paths.registryDirectory))
        result.error = zkplatform::lastFileError();
    for (const Candidate* candidate : directoryRemovals) {
        if (!result.error.empty())
            break;
        const uint64_t bytes = treeBytes(candidate->path);
        if (!removeStoreDirectory(*candidate, &result.error))
            break;
        result.freedBytes += bytes;
        ++result.storeDirectories;
        result.removed.push_back(candidate->path);
    }
    std::set<std::string> changed;
    for (const auto& removal : fileRemovals) {
        if (!result.error.empty())
            break;
        const uint64_t bytes = treeBytes(removal.second);
        if (!removeFileAndEmptyParents(removal.first->path, removal.second, &changed,
                                       &result.error))
            break;
        zko::logLine(7, "Removed from the store: ", removal.second);
        result.freedBytes += bytes;
        ++result.files;
        result.removed.push_back(removal.second);
    }
    for (const std::string& directory : changed) {
        if (result.error.empty() && !zkplatform::syncDirectory(directory))
            result.error = zkplatform::lastFileError();
    }
    if (!result.error.empty()) {
        // The mark stays: the next repair finishes the clean-up.
        zko::logLine(5, "Cannot clean up the store: ", result.error);
        return result;
    }
    zkplatform::durabilityPoint("remove", mark);
    if (::unlink(mark.c_str()) == 0)
        zkplatform::syncDirectory(paths.workingDirectory);
    return result;
}
