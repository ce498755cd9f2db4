/*
 * Moves the old registry out of the way with one rename, lists the directories set aside, and
 * handles the end of the child process that deletes them. The removal and its controller point at
 * each other through owner and staleRemoval, and both pointers are cleared together when either
 * side lets go. A successful removal asks the controller for another one; a failed one only logs
 * what is left.
 */
#include "check/stale_registries.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "service/run_notes.h"
#include "service/update_controller.h"
#include "zko/files.h"
#include "zko/log.h"

namespace fs = std::filesystem;

namespace {

const char kHolderPrefix[] = ".registry-old-";

}  // namespace

bool setRegistryAside(const std::string& workingDirectory) {
    const std::string registry = zko::composeFullFileName(workingDirectory, "registry");
    struct stat st;
    // lstat() looks at a symbolic link itself, so even a dangling link named "registry" is found
    // and moved. Only ENOENT counts as nothing there; another error is a failure.
    if (::lstat(registry.c_str(), &st) != 0)
        return errno == ENOENT;
    std::string holder =
        zko::composeFullFileName(workingDirectory, std::string(kHolderPrefix) + "XXXXXX");
    if (!::mkdtemp(&holder[0]))
        return false;
    // Within one directory, so the same file system: one rename moves the whole tree (or a
    // symbolic link itself, not what it points to).
    if (std::rename(registry.c_str(), zko::composeFullFileName(holder, "registry").c_str()) != 0) {
        ::rmdir(holder.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> registriesSetAside(const std::string& workingDirectory) {
    std::vector<std::string> holders;
    std::error_code error;
    for (fs::directory_iterator it(fs::path(workingDirectory), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // symlink_status() keeps a symbolic link with a matching name off the list. The name is
        // compared over the prefix's 14 characters, its sizeof less the terminating null.
        std::error_code statusError;
        if (name.compare(0, sizeof kHolderPrefix - 1, kHolderPrefix) == 0 &&
            it->symlink_status(statusError).type() == fs::file_type::directory && !statusError)
            holders.push_back(it->path().string());
    }
    std::sort(holders.begin(), holders.end());
    return holders;
}

StaleRegistryRemoval::StaleRegistryRemoval(UpdateController* ownerController,
                                           std::vector<std::string> paths)
    : owner(ownerController), holders(std::move(paths)) {}

StaleRegistryRemoval::~StaleRegistryRemoval() = default;

void StaleRegistryRemoval::OnTerminate(int pid, int status) {
    if (owner) {
        // Both pointers are cleared first, so removeStaleRegistries() finds this object already
        // detached; the local copy keeps the controller reachable.
        UpdateController* controller = owner;
        owner->staleRemoval = nullptr;
        owner = nullptr;
        if (status != 0) {
            for (const std::string& holder : holders) {
                if (zko::fileExists(holder))
                    zkservice::logReason("Cannot remove the previous extraction result ", holder);
            }
        } else {
            // Holders set aside while this removal ran (none is left of this one's).
            controller->removeStaleRegistries();
        }
    }
    // May delete this object.
    zkplatform::ObservedProcess::OnTerminate(pid, status);
}

// Clears staleRemoval only while it still points here, so the pointer to another removal is left
// alone.
void StaleRegistryRemoval::forgetOwner() {
    if (owner && owner->staleRemoval == this)
        owner->staleRemoval = nullptr;
    owner = nullptr;
}
