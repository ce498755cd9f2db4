#pragma once
// The clean-up of the component store after a run that completed: of each component the
// registry keeps the current version (the highest) and the one before it; the registry files of
// older versions are removed, and then every numbered store directory that nothing refers to any
// more (no kept registry file, not "main", no file a caller names, no marker of a run under way),
// and in the directories that stay the files that nothing names (an application's unpacked files,
// which its installation copied into a directory of its own, beside a data component's).
//
// The clean-up is restartable: a pending mark in the working directory is written before its
// first removal and removed after its last; a registry file goes before the store directories it
// named; a store directory is renamed to a staging name (one synced rename) before its tree is
// removed. A kill at any point leaves either the mark (the next repair runs the clean-up again:
// what it keeps does not depend on what the killed one removed already) or a staging directory
// (which every repair removes).

#include <cstdint>
#include <string>
#include <vector>

struct StoreCleanupPaths {
    std::string workingDirectory;
    std::string registryDirectory;  // the installed .component files
    std::string rootDirectory;      // holds "main"
    std::vector<std::string> stores;
};

struct StoreCleanupResult {
    // False when nothing was looked at: a registry update is unfinished (its journal exists), or
    // a registry file cannot be read (then `error` says which).
    bool ran = false;
    uint64_t freedBytes = 0;           // of the regular files removed
    int storeDirectories = 0;          // removed
    int registryFiles = 0;             // removed
    int files = 0;                     // removed from store directories that stay
    std::vector<std::string> removed;  // the paths removed, registry files first
    std::string error;  // the first removal that failed, in words; empty when none did
};

// The name of the pending mark in the working directory, and its content. An update run stages
// the mark with its registry update, so that it is there from the commit on.
extern const char* const kStoreCleanupMark;
extern const char* const kStoreCleanupMarkContent;

// Cleans the store (above). `keep`: full paths of files that must stay (the unpacked files of
// downloads that a later run may use, the artifacts a host still has in memory). Every removal
// is a durabilityPoint (platform/file_io.h) and is logged at level 7; a failure is logged at
// level 5 ("Cannot clean up the store: <cause>") and ends the clean-up, whose mark then stays.
StoreCleanupResult cleanStore(const StoreCleanupPaths& paths, const std::vector<std::string>& keep);

// True when a clean-up was cut short: its mark is in `workingDirectory`.
bool storeCleanupPending(const std::string& workingDirectory);
