/*
 * Stages new files beside their destinations and journals the renames, so that a change cut short
 * by a crash can be finished later. Staging records each temporary file with its size and digest;
 * commit() writes these records as the journal, then renames, removes and drops the journal, in
 * that order. Until the journal is written a failure leaves the destinations untouched; afterwards
 * the temporary files belong to recovery. recoverTransaction() reads the same text format and uses
 * the digests to tell a rename still to make from one already made.
 */
#include "platform/file_transaction.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/file_io.h"

namespace zkplatform {

namespace {

// Recovery compares the journal's first line with this text exactly, so a change here makes it
// discard journals written before the change.
const char kHeader[] = "zkupdate transaction 1";

// "/i/main" gives "/i", "/main" gives "/" and "main" gives ".", so the result can always be opened
// for a directory sync.
std::string directoryOf(const std::string& path) {
    const size_t pos = path.find_last_of('/');
    if (pos == std::string::npos)
        return ".";
    return pos == 0 ? std::string("/") : path.substr(0, pos);
}

std::string baseNameOf(const std::string& path) {
    const size_t pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Size and FNV-1a digest of a regular file (no link followed); false when it is not one.
bool digestOf(const std::string& path, uint64_t* size, uint64_t* digest) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The type is checked on the open descriptor, so the file that is judged is the file that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    uint64_t h = 1469598103934665603ull;
    uint64_t total = 0;
    char buffer[65536];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        // The digest is written to the journal and compared after a restart, possibly by a newer
        // build: changing this calculation makes journaled files look damaged.
        for (ssize_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(buffer[i]);
            h *= 1099511628211ull;
        }
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    *size = total;
    *digest = h;
    return ok;
}

bool matches(const std::string& path, uint64_t size, uint64_t digest) {
    uint64_t s = 0;
    uint64_t d = 0;
    return digestOf(path, &s, &d) && s == size && d == digest;
}

// Takes decimal digits only, because strtoull alone would accept signs and leading blanks. A
// number past 64 bits, such as 18446744073709551616, sets errno to ERANGE and is refused.
bool parseNumber(const std::string& text, uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// A tab separates the journal's fields and a newline ends its record, and neither is escaped, so a
// path holding one could not be read back.
bool usableInJournal(const std::string& path) {
    return !path.empty() && path.find_first_of("\t\n") == std::string::npos;
}

// Keeps empty fields: "remove\t/i/old" gives two fields, "remove\t" also two with the second
// empty, and an empty line gives one empty field. Recovery relies on the exact count to recognize
// a record.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Syncs each directory once; the first error is kept in `error` (if still empty).
bool syncAll(const std::set<std::string>& directories, std::string* error) {
    bool ok = true;
    for (const std::string& directory : directories) {
        if (!syncDirectory(directory)) {
            if (error->empty())
                *error = lastFileError();
            ok = false;
        }
    }
    return ok;
}

// A file that is already gone counts as removed, which lets recovery repeat removals that were
// made before a crash.
bool removeFile(const std::string& path, std::string* error) {
    durabilityPoint("remove", path);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    if (error->empty())
        *error = "cannot remove " + path + ": " + ::strerror(errno);
    return false;
}

}  // namespace

FileTransaction::FileTransaction(std::string journal) : journal_(std::move(journal)) {}

FileTransaction::~FileTransaction() {
    if (committed_)
        return;
    // Once the journal is written, its staged files belong to recoverTransaction().
    struct stat st;
    // A commit that failed after writing its journal leaves temporary files that recovery still
    // needs; deleting them here would make it discard the journal with only some of the files
    // replaced.
    if (!renames_.empty() && ::lstat(journal_.c_str(), &st) == 0)
        return;
    for (const Rename& rename : renames_)
        ::unlink(rename.temp.c_str());
}

// Run at staging and again by commit(). The first error stays, and a destination that does not
// exist yet is accepted. lstat looks at a link itself, so a symbolic link is refused rather than
// replaced.
bool FileTransaction::checkDestination(const std::string& destination) {
    if (!error_.empty())
        return false;
    if (!usableInJournal(destination)) {
        error_ = "cannot stage " + destination + ": the name cannot be journaled";
        return false;
    }
    struct stat st;
    if (::lstat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error_ = "cannot replace " + destination + ": " +
                 (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
        return false;
    }
    return true;
}

bool FileTransaction::addStaged(const std::string& temp, const std::string& destination) {
    if (temp.empty()) {
        error_ = lastFileError();
        return false;
    }
    Rename rename{temp, destination, 0, 0};
    // The digest comes from the temporary file as read back, not from the content passed in, so it
    // describes what recovery will find. A file that cannot be read back is removed here, since it
    // is not in renames_ yet and the destructor would miss it.
    if (!digestOf(temp, &rename.size, &rename.digest)) {
        ::unlink(temp.c_str());
        error_ = "cannot read back " + temp;
        return false;
    }
    renames_.push_back(rename);
    return true;
}

bool FileTransaction::stageContent(const std::string& destination, const std::string& content) {
    // The && keeps the temporary file from being written when the destination is refused.
    return checkDestination(destination) &&
           addStaged(writeTemporaryFile(destination, content), destination);
}

bool FileTransaction::stageCopy(const std::string& source, const std::string& destination) {
    return checkDestination(destination) &&
           addStaged(copyToTemporaryFile(source, destination), destination);
}

void FileTransaction::removeOnCommit(const std::string& path) {
    if (usableInJournal(path))
        removals_.push_back(path);
}

void FileTransaction::syncBeforeCommit(const std::string& path) {
    toSync_.push_back(path);
}

bool FileTransaction::commit() {
    if (!error_.empty() || committed_)
        return false;
    // Nothing is changed unless every rename can be made.
    for (const Rename& rename : renames_) {
        // Checked again for all files before the first change, since a destination may have become
        // a directory or a link since it was staged.
        if (!checkDestination(rename.destination))
            return false;
    }
    // What the journal makes permanent is on the disk before it: one sync per file system.
    std::set<dev_t> synced;
    for (const std::string& path : toSync_) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;  // nothing of it to lose
            error_ = "cannot sync " + path + ": " + ::strerror(errno);
            return false;
        }
        // Files on one device share a sync: with two paths on one file system and a third on
        // another, two syncs are made.
        if (!synced.insert(st.st_dev).second)
            continue;
        if (!syncFileSystemOf(path)) {
            error_ = lastFileError();
            return false;
        }
    }
    std::ostringstream text;
    text << kHeader << "\n";
    for (const Rename& rename : renames_)
        text << "rename\t" << rename.size << "\t" << rename.digest << "\t" << rename.temp << "\t"
             << rename.destination << "\n";
    for (const std::string& path : removals_)
        text << "remove\t" << path << "\n";
    // The closing line lets recovery tell a whole journal from one that was cut short.
    text << "end\n";
    // From here on the transaction can be finished after a crash. The journal must be durable
    // before the first rename, or a crash between two renames would leave a mixed set with no
    // record of it.
    if (!writeFileAtomically(journal_, text.str())) {
        error_ = "cannot write the journal: " + lastFileError();
        return false;
    }
    std::set<std::string> directories;
    for (const Rename& rename : renames_) {
        durabilityPoint("rename", rename.destination);
        std::string why;
        if (!replaceName(rename.temp, rename.destination, why)) {
            error_ = "cannot rename " + rename.temp + " to " + rename.destination + ": " + why;
            return false;
        }
        directories.insert(directoryOf(rename.destination));
    }
    // Set before the syncs, because readers already see the new files even if a sync then fails.
    inPlace_ = true;
    if (!syncAll(directories, &error_))
        return false;
    // The removals start only after the renames are durable, so a power cut cannot keep a removal
    // and lose the replacement that goes with it.
    directories.clear();
    for (const std::string& path : removals_) {
        if (!removeFile(path, &error_))
            return false;
        directories.insert(directoryOf(path));
    }
    if (!syncAll(directories, &error_))
        return false;
    // Set before the journal is removed: if that fails, commit() returns false, yet a second
    // commit() is refused and the destructor has nothing to clean up.
    committed_ = true;
    if (!removeFile(journal_, &error_) || !syncDirectory(directoryOf(journal_))) {
        // Everything is in place; the next recovery finds nothing left to do but the journal.
        if (error_.empty())
            error_ = lastFileError();
        return false;
    }
    return true;
}

Recovery recoverTransaction(const std::string& journal) {
    Recovery result;
    // A journal that cannot be opened is treated as none, and the outcome stays kNothing.
    std::ifstream in(journal, std::ios::binary);
    if (!in)
        return result;
    struct Entry {
        std::string temp;
        std::string destination;
        uint64_t size;
        uint64_t digest;
    };
    std::vector<Entry> renames;
    std::vector<std::string> removals;
    std::string line;
    bool header = false;
    bool complete = false;
    bool wellFormed = true;
    while (std::getline(in, line)) {
        if (!header) {
            header = line == kHeader;
            if (!header) {
                wellFormed = false;
                break;
            }
            continue;
        }
        // Reading stops at the closing line; reaching the end of the file without it leaves the
        // journal unusable.
        if (line == "end") {
            complete = true;
            break;
        }
        const std::vector<std::string> fields = split(line);
        if (fields.size() == 5 && fields[0] == "rename") {
            Entry entry{fields[3], fields[4], 0, 0};
            if (!parseNumber(fields[1], &entry.size) || !parseNumber(fields[2], &entry.digest)) {
                wellFormed = false;
                break;
            }
            renames.push_back(entry);
        } else if (fields.size() == 2 && fields[0] == "remove") {
            removals.push_back(fields[1]);
        } else {
            wellFormed = false;
            break;
        }
    }
    in.close();

    bool usable = header && complete && wellFormed;
    if (!usable)
        result.detail = "the journal " + journal + " is incomplete";
    // Every entry is checked before any rename is made. After a crash between the first and second
    // of three renames, the first temporary file is gone but its destination matches, so only the
    // other two become pending. The pointers refer into `renames`, which must not grow from here
    // on.
    std::vector<const Entry*> pending;
    for (const Entry& entry : renames) {
        if (!usable)
            break;
        if (matches(entry.temp, entry.size, entry.digest)) {
            pending.push_back(&entry);
        } else if (!matches(entry.destination, entry.size, entry.digest)) {
            usable = false;
            result.detail = "the staged file " + entry.temp + " for " + entry.destination +
                            " is missing or damaged";
        }
    }
    if (!usable) {
        // Only what the transaction staged is removed: its temporary files.
        for (const Entry& entry : renames) {
            // A damaged journal may name other files, so only names of the temporary kind are
            // deleted.
            if (isTemporaryFileName(baseNameOf(entry.temp)))
                ::unlink(entry.temp.c_str());
        }
        std::string ignored;
        removeFile(journal, &ignored);
        syncDirectory(directoryOf(journal));
        result.outcome = Recovery::kDiscarded;
        return result;
    }

    std::set<std::string> directories;
    for (const Entry* entry : pending) {
        durabilityPoint("rename", entry->destination);
        std::string why;
        // On failure the journal stays, and a later call recognizes the renames already made by
        // their digests.
        if (!replaceName(entry->temp, entry->destination, why)) {
            result.outcome = Recovery::kFailed;
            result.detail =
                "cannot rename " + entry->temp + " to " + entry->destination + ": " + why;
            return result;
        }
    }
    // Includes the destinations renamed before the crash, whose directories may not have been
    // synced then.
    for (const Entry& entry : renames)
        directories.insert(directoryOf(entry.destination));
    std::string error;
    bool ok = syncAll(directories, &error);
    directories.clear();
    for (const std::string& path : removals) {
        // removeFile() stands before `ok`, so the remaining removals are still tried after one
        // fails; `error` keeps the first reason.
        ok = removeFile(path, &error) && ok;
        directories.insert(directoryOf(path));
    }
    ok = syncAll(directories, &error) && ok;
    if (!ok) {
        result.outcome = Recovery::kFailed;
        result.detail = error;
        return result;
    }
    // The outcome is kCompleted even if the journal cannot be removed, since the files are already
    // in place and durable.
    removeFile(journal, &error);
    syncDirectory(directoryOf(journal));
    result.outcome = Recovery::kCompleted;
    for (const Entry& entry : renames)
        result.destinations.push_back(entry.destination);
    return result;
}

}  // namespace zkplatform
