#include "metadata/installation_guard.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "metadata/installation.h"
#include "metadata/store_cleanup.h"
#include "platform/file_io.h"
#include "platform/file_transaction.h"
#include "platform/run_lock.h"
#include "report/held_back.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"

namespace {

struct GuardState {
    std::string workingDirectory;  // of the installation that the state is about
    // Owned here so that the lock lasts beyond the call that took it, until the state is reset.
    std::unique_ptr<zkplatform::RunLock> lock;
    bool repaired = false;
    std::map<std::string, zko::Version> versions;
};

GuardState& state() {
    static GuardState s;
    return s;
}

// Removes the temporary files of atomic writes in `directory` whose names end in `suffix`
// before the ".tmp" part (any name when `suffix` is empty).
int removeTemporaries(const std::string& directory, const std::string& suffix) {
    int removed = 0;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return 0;
    // The names are collected before anything is deleted, since POSIX leaves open whether readdir
    // still returns entries removed during the walk.
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir))
        names.push_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        if (!zkplatform::isTemporaryFileName(name))
            continue;
        // The temporary tail is taken to be ten characters: `x.component` followed by such a tail
        // gives the stem `x.component`, which matches the suffix `.component`.
        const std::string stem = name.substr(0, name.size() - 10);
        if (!suffix.empty() &&
            (stem.size() < suffix.size() ||
             stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) != 0))
            continue;
        const std::string path = zko::composeFullFileName(directory, name);
        // A file that cannot be removed is neither counted nor logged, and stays for a later
        // process to try.
        if (::unlink(path.c_str()) == 0) {
            zko::logLine(7, "Removed what an earlier run left: ", path);
            ++removed;
        }
    }
    return removed;
}

// A download killed while it ran leaves its kept bytes ("resume-<hash>.part") with a second name,
// its numbered archive in the working directory, which a later download of that number would
// empty through its name: that name goes.
int releaseKeptDownloads(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> kept;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("resume-", 0) == 0 && name.size() > 12 &&
            name.compare(name.size() - 5, 5, ".part") == 0)
            kept.push_back(zko::composeFullFileName(directory, name));
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string& path : kept)
        removed += zkplatform::removeOtherNamesOf(path);
    return removed;
}

// Finishes or discards the registry update that a journal names, if there is one. False (with
// `why` set and logged) when it cannot be finished.
bool recoverJournal(std::string* why, bool* finished = nullptr) {
    const zkplatform::Recovery recovery = zkplatform::recoverTransaction(registryJournalPath());
    switch (recovery.outcome) {
        case zkplatform::Recovery::kNothing:
            break;
        case zkplatform::Recovery::kCompleted:
            if (finished)
                *finished = true;
            zko::logLine(5, "Finished the registry update of an earlier run: ",
                         recovery.destinations.size(), " files");
            for (const std::string& path : recovery.destinations) {
                zko::ref_ptr<zko::Component> component = zko::Component::fromXMLFile(path);
                if (component)
                    state().versions[component->id] = component->version;
            }
            break;
        case zkplatform::Recovery::kDiscarded:
            zko::logLine(
                5, "Discarded the unfinished registry update of an earlier run: ", recovery.detail);
            break;
        case zkplatform::Recovery::kFailed:
            *why = "Cannot finish the registry update of an earlier run: " + recovery.detail;
            zko::logLine(5, *why);
            return false;
    }
    return true;
}

bool repair(zko::FileService* files, std::string* why) {
    bool finished = false;
    if (!recoverJournal(why, &finished))
        return false;
    int removed = removeTemporaries(files->workingDirectory(), "");
    removed += releaseKeptDownloads(files->workingDirectory());
    removed += removeTemporaries(files->componentRegistryDirectory(), ".component");
    removed += removeTemporaries(zko::Registry::instance(false)->rootDirectory, "main");
    removed += removeIncompleteStoreEntries(files->storeDirectory());
    if (files->alternateStoreDirectory() != files->storeDirectory())
        removed += removeIncompleteStoreEntries(files->alternateStoreDirectory());
    // Staging directories of unpacking into the base directory.
    removed += removeIncompleteStoreEntries(files->baseDirectory());
    if (removed > 0)
        zko::logLine(5, "Removed what earlier runs left unfinished: ", removed, " files");
    // A clean-up of the store that was cut short is finished (metadata/store_cleanup.h), and
    // the run whose registry update was finished above gets the clean-up it did not reach.
    if (finished || storeCleanupPending(files->workingDirectory())) {
        const StoreCleanupResult cleanup = cleanStore(storeCleanupPaths(*files), {});
        if (cleanup.error.empty() && cleanup.ran)
            zko::logLine(5, "Finished the store clean-up of an earlier run: ", cleanup.freedBytes,
                         " bytes freed");
    }
    return true;
}

}  // namespace

StoreCleanupPaths storeCleanupPaths(zko::FileService& files) {
    StoreCleanupPaths paths;
    paths.workingDirectory = files.workingDirectory();
    paths.registryDirectory = files.componentRegistryDirectory();
    paths.rootDirectory = zko::Registry::instance(false)->rootDirectory;
    paths.stores = {files.storeDirectory(), files.alternateStoreDirectory()};
    return paths;
}

std::string registryJournalPath() {
    zko::FileService* files = fileService(1);
    return files ? zko::composeFullFileName(files->workingDirectory(), ".zkupdate.journal")
                 : std::string();
}

bool prepareInstallation(std::string* why, bool quietWhenBusy) {
    GuardState& s = state();
    zko::FileService* files = fileService(1);
    if (!files)
        return true;  // the steps that need the directories fail on their own
    if (files->workingDirectory() != s.workingDirectory) {
        resetInstallationGuardForTesting();
        s.workingDirectory = files->workingDirectory();
    }
    if (!s.lock || !s.lock->held()) {
        auto lock = std::make_unique<zkplatform::RunLock>();
        const std::string path =
            zko::composeFullFileName(files->workingDirectory(), zkplatform::kRunLockName);
        const zkplatform::RunLock::Result result = lock->tryAcquire(path);
        if (result == zkplatform::RunLock::kBusy) {
            *why = "Another update run is under way on this installation: process " +
                   (lock->holder() > 0 ? std::to_string(lock->holder()) : std::string("?")) +
                   " holds " + path;
            if (!quietWhenBusy)
                zko::logLine(5, *why);
            return false;
        }
        if (result == zkplatform::RunLock::kError)
            zkservice::logReason("Warning!!! runs of this installation are not locked: ",
                                 lock->error());
        if (result == zkplatform::RunLock::kTaken)
            s.lock = std::move(lock);
    }
    if (s.repaired) {
        // A commit of this process that failed after its journal was written left it: it is
        // finished before the next run writes a journal of its own over it (which would lose the
        // markers it removes, and the next process would remove what the registry now names).
        struct stat st;
        const std::string journal = registryJournalPath();
        if (::lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return recoverJournal(why);
        return true;
    }
    if (!repair(files, why))
        return false;
    s.repaired = true;
    return true;
}

const std::map<std::string, zko::Version>& repairedVersions() {
    return state().versions;
}

std::map<std::string, zko::Version> heldBackVersions() {
    std::map<std::string, zko::Version> held;
    zko::FileService* files = fileService(1);
    if (!files)
        return held;
    for (const auto& entry : zkreport::readHeldBack(files->workingDirectory())) {
        zko::Version version;
        if (version.fromString(entry.second))
            held[entry.first] = version;
    }
    return held;
}

// Also part of normal work, as prepareInstallation calls it when the working directory changes. A
// reference obtained from repairedVersions stays valid but then sees an empty map.
void resetInstallationGuardForTesting() {
    state().workingDirectory.clear();
    state().lock.reset();
    state().repaired = false;
    state().versions.clear();
}
