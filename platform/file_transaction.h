#pragma once
// Files replaced together or not at all, across crashes: the new files are staged as synced
// temporary files beside their destinations, the file systems of the files given to
// syncBeforeCommit() are synced, a synced journal in another directory names the renames that put
// them in place, the renames are made and their directories synced, and the journal is removed. A
// journal left by a crash is finished (or, when its staged files are not all there, discarded) by
// recoverTransaction() before anything else touches those files.

#include <cstdint>
#include <string>
#include <vector>

namespace zkplatform {

class FileTransaction {
public:
    // `journal`: the path of the journal file (its directory must exist).
    explicit FileTransaction(std::string journal);
    // Removes the staged files of a transaction that was not committed.
    ~FileTransaction();
    FileTransaction(const FileTransaction&) = delete;
    FileTransaction& operator=(const FileTransaction&) = delete;

    // Stages `content` (or a copy of the file `source`) to replace `destination`. False, with
    // error(), when the destination is something other than a regular file or the staged file
    // cannot be written and synced; every later call then fails too.
    bool stageContent(const std::string& destination, const std::string& content);
    bool stageCopy(const std::string& source, const std::string& destination);
    // A file that the commit removes after the renames (missing is fine).
    void removeOnCommit(const std::string& path);
    // A file written without a sync of its own that must be on the disk before the journal is
    // (a file the commit makes part of the installation, by removing its marker). The commit
    // syncs the file system of each such file once (syncFileSystemOf), before the journal.
    void syncBeforeCommit(const std::string& path);

    // Puts every staged file in place in staging order. False with error() when nothing was
    // changed (staging failed, a destination became unusable, the journal cannot be written) or
    // when a rename failed half-way; in that case the journal stays for recoverTransaction().
    bool commit();
    // What went wrong, naming the path and the system's reason; empty while nothing did.
    const std::string& error() const { return error_; }
    // True once every staged file has been renamed into place: a commit that fails after that
    // (a sync of their directories, a removal, the journal's removal) has changed what readers
    // see, but is not known to be on the disk; its journal stays for recoverTransaction().
    bool inPlace() const { return inPlace_; }

private:
    struct Rename {
        std::string temp;
        std::string destination;
        uint64_t size;
        uint64_t digest;
    };
    bool checkDestination(const std::string& destination);
    bool addStaged(const std::string& temp, const std::string& destination);

    std::string journal_;
    std::vector<Rename> renames_;
    std::vector<std::string> removals_;
    std::vector<std::string> toSync_;
    std::string error_;
    bool committed_ = false;
    bool inPlace_ = false;
};

struct Recovery {
    enum Outcome {
        kNothing,    // no journal
        kCompleted,  // the journal's renames were finished
        kDiscarded,  // the journal was incomplete or its staged files were lost: removed
        kFailed,     // a rename failed: the journal stays
    };
    Outcome outcome = kNothing;
    // kCompleted: the destinations of the journal (also those renamed before the crash).
    std::vector<std::string> destinations;
    // kDiscarded, kFailed: why.
    std::string detail;
};

// Finishes or discards the transaction that `journal` names, if there is one.
Recovery recoverTransaction(const std::string& journal);

}  // namespace zkplatform
