#pragma once
// What comes before a check or an update run touches an installation: the installation's run
// lock, and the repair of what an earlier process left there (its unfinished registry update,
// temporary files, store directories it did not commit).

#include <map>
#include <string>

#include "zko/version.h"

struct StoreCleanupPaths;
namespace zko {
class FileService;
}

// The journal of the registry update in the working directory.
std::string registryJournalPath();

// The directories the clean-up of the store works on (metadata/store_cleanup.h).
StoreCleanupPaths storeCleanupPaths(zko::FileService& files);

// True when this process may work on the installation. The first call in a process takes the
// lock in the working directory (unless the host holds it already) and then, once, finishes or
// discards an earlier run's registry update and removes the leftovers of earlier runs (each step
// logged). False, with a level-5 line naming the cause, when another process holds the lock or
// an earlier registry update cannot be finished; `why` then holds that line's text (not logged
// for a busy lock when `quietWhenBusy`: a check goes on without the repair).
bool prepareInstallation(std::string* why, bool quietWhenBusy = false);

// The components whose registry files this process's repair put in place, by id: the host
// read its registry before, so its installed versions may be older than these.
const std::map<std::string, zko::Version>& repairedVersions();

// The versions a rollback held back (report/held_back.h), by id; empty without a "FileService".
std::map<std::string, zko::Version> heldBackVersions();

// For the tests: forgets that the repair was made and lets go of the lock.
void resetInstallationGuardForTesting();
