/*
 * Adds files to the numbered directories of a store in such a way that a later run can undo what a
 * killed one left. New directories are built under a staging name, receive a marker file and are
 * then renamed into place; additions to an existing directory are listed in its marker.
 * removeIncompleteStoreEntries reads these traces back and removes what they name. A caller
 * therefore has to mark before it writes, and the state the functions share is on disk: the
 * staging prefix, the marker's name and its line format.
 */
#include "metadata/installation.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include <wx/filefn.h>
#include <wx/log.h>

#include "platform/file_io.h"
#include "service/run_notes.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

// A line of this file names a relative path added to the directory that holds the marker; a line
// "*" claims the whole directory. makeMarkedDirectory and markAddition write it, and
// removeIncompleteStoreEntries acts on it.
const char* const kIncompleteMarker = ".zkupdate-incomplete";

namespace {

// The leading dot keeps isStoreNumber from taking a staging directory for a store entry.
const char kStagingPrefix[] = ".zkstage-";

std::string systemCause(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + ::strerror(errno);
}

bool isRealDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes `directory`/`relative` and then its parents below `directory` that are left empty;
// the directories whose entries changed go into `changed`.
void removeAddition(const std::string& directory, const std::string& relative,
                    std::set<std::string>* changed) {
    // The path comes from a marker on disk, so it is checked before it is joined to a path that
    // gets removed.
    if (!zko::isSafeRelativePath(relative))
        return;
    const std::string path = directory + "/" + relative;
    struct stat st;
    const bool there = ::lstat(path.c_str(), &st) == 0;
    if (there && zkplatform::removeTreeNoFollow(path))
        zko::logLine(7, "Removed what an earlier run left: ", path);
    // For "lib/x/a.txt" this records lib/x and tries to remove it, then records lib and tries
    // that, then records the directory itself and stops. rmdir refuses a directory that still
    // holds something, which ends the climb and keeps the other files. A recorded directory may
    // itself be gone by the end.
    std::string rest = relative;
    while (true) {
        const size_t slash = rest.find_last_of('/');
        changed->insert(slash == std::string::npos ? directory
                                                   : directory + "/" + rest.substr(0, slash));
        if (slash == std::string::npos)
            break;
        rest.resize(slash);
        zkplatform::durabilityPoint("remove", directory + "/" + rest);
        if (::rmdir((directory + "/" + rest).c_str()) != 0)
            break;
    }
}

// Removes the temporary files a marker's atomic write may have left in `directory`.
void removeMarkerTemporaries(const std::string& directory) {
    const std::string prefix = std::string(".") + kIncompleteMarker + ".tmp";
    for (const std::string& name : entryNamesIn(directory)) {
        if (name.compare(0, prefix.size(), prefix) != 0 || !zkplatform::isTemporaryFileName(name))
            continue;
        const std::string path = directory + "/" + name;
        if (zkplatform::removeTreeNoFollow(path))
            zko::logLine(7, "Removed what an earlier run left: ", path);
    }
}

// Removes the store directory `path` that its marker names as a whole. Its name goes first, in
// one step (renamed to a staging name and synced): a removal cut short by a kill leaves a staging
// directory, which the next repair removes, never an unmarked directory with a part of its files.
bool removeMarkedDirectory(const std::string& store, const std::string& path) {
    std::string cause;
    const std::string staging = makeStagingDirectory(store, &cause);
    if (staging.empty()) {
        zkservice::logReason("Cannot remove what an earlier run left in ", path, ": ", cause);
        return false;
    }
    // rename() replaces the empty staging directory by the whole tree.
    if (!zkplatform::renameDurably(path, staging)) {
        zkservice::logReason("Cannot remove what an earlier run left in ", path, ": ",
                             zkplatform::lastFileError());
        ::rmdir(staging.c_str());
        return false;
    }
    if (!zkplatform::removeTreeNoFollow(staging)) {
        zkservice::logReason("Cannot remove what an earlier run left in ", path, ": ",
                             zkplatform::lastFileError());
        return false;
    }
    zko::logLine(7, "Removed what an earlier run left: ", path);
    return true;
}

}  // namespace

// At most nine digits, so the number fits an int: 999999999 is below 2147483647.
bool isStoreNumber(const std::string& name) {
    return !name.empty() && name.size() < 10 &&
           name.find_first_not_of("0123456789") == std::string::npos;
}

// A directory that cannot be opened gives an empty list, the same as an empty one. readdir
// promises no order, so the names are sorted.
std::vector<std::string> entryNamesIn(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool copyFileIfAbsent(const wxString& source, const wxString& destination, std::string* why) {
    const std::string from = zko::convertFileNameToWindowsStyle(zko::toAnsi(source));
    const std::string to = zko::convertFileNameToWindowsStyle(zko::toAnsi(destination));
    std::string problem;
    struct stat st;
    // lstat also sees a link whose target is missing.
    if (zko::fileExists(to) || ::lstat(to.c_str(), &st) == 0) {
        problem = "the destination exists already";
    } else if (::stat(from.c_str(), &st) != 0) {
        problem = std::string("cannot read the source (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        problem = "the source is not a file";
    } else {
        // Cleared so that a copy that fails without setting errno does not report a stale cause.
        errno = 0;
        if (!zkplatform::copyFileAtomically(from, to)) {
            const int error = errno;
            problem = error ? std::string("cannot write it (") + std::strerror(error) + ")"
                            : std::string("cannot write it");
        } else if (::chmod(to.c_str(), st.st_mode & 0777) != 0) {
            problem = std::string("cannot set its mode (") + std::strerror(errno) + ")";
        }
    }
    if (why)
        *why = problem;
    return problem.empty();
}

// Gives the lowest free number: with 0, 1 and 3 present, 2. lstat makes a dangling link count as
// taken. Nothing is created here, so the number is not reserved.
int chooseStoreNumber(const std::string& store) {
    int n = 0;
    struct stat st;
    while (::lstat(zko::composeFullFileName(store, std::to_string(n)).c_str(), &st) == 0)
        ++n;
    return n;
}

// Walks down from the numbered directory. For "bin/a", a missing numbered directory or a missing
// bin in it means usable at once; if both are directories, a must be missing in bin. A file or
// link on the way, or an lstat error other than ENOENT, means not usable.
bool storeCandidateUsable(const std::string& store, int n, const std::string& location) {
    std::string path = zko::composeFullFileName(store, std::to_string(n));
    std::string rest = location;
    while (true) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT;  // everything below is missing too
        const size_t slash = rest.find('/');
        if (!S_ISDIR(st.st_mode))
            return false;  // a file or a link where a directory of the way should be
        if (slash == std::string::npos) {
            // The last step: the file itself must be missing.
            return ::lstat((path + "/" + rest).c_str(), &st) != 0 && errno == ENOENT;
        }
        path += "/" + rest.substr(0, slash);
        rest = rest.substr(slash + 1);
    }
}

// The directory is made inside the store because rename() cannot cross file systems. On success
// the caller has to rename or remove it; on failure the result is empty and cause is set.
std::string makeStagingDirectory(const std::string& store, std::string* cause) {
    if (!zko::makeDirectory(store)) {
        *cause = systemCause("cannot create the directory", store);
        return std::string();
    }
    std::string path = zko::composeFullFileName(store, std::string(kStagingPrefix) + "XXXXXX");
    if (!::mkdtemp(&path[0])) {
        *cause = systemCause("cannot create a directory in", store);
        return std::string();
    }
    return path;
}

bool makeMarkedDirectory(const std::string& directory, std::string* cause) {
    const std::string store = zko::getFilePath(directory);
    const std::string staging = makeStagingDirectory(store, cause);
    if (staging.empty())
        return false;
    // Written before the rename, so the directory appears under its final name with the marker
    // already in it, and a kill in between leaves a staging directory that the next repair
    // removes.
    if (!zkplatform::writeFileAtomically(staging + "/" + kIncompleteMarker, "*\n")) {
        *cause = zkplatform::lastFileError();
        zkplatform::removeTreeNoFollow(staging);
        return false;
    }
    // rename() does not replace a directory that holds anything, and the new one is not empty.
    if (!zkplatform::renameDurably(staging, directory)) {
        *cause = zkplatform::lastFileError();
        zkplatform::removeTreeNoFollow(staging);
        return false;
    }
    return true;
}

// Call it before the file is written: an addition missing from the marker is unknown to the
// repair. The whole marker is read and rewritten atomically, so a write cut short leaves the old
// list or the new one. Adding "lib/b" after "a" gives the lines "a" and "lib/b"; a missing marker
// counts as empty.
bool markAddition(const std::string& directory, const std::string& relative, std::string* cause) {
    const std::string marker = directory + "/" + kIncompleteMarker;
    std::string content;
    {
        std::ifstream in(marker, std::ios::binary);
        if (in)
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (content == "*\n")
        return true;  // the whole directory is the run's already
    content += relative + "\n";
    if (!zkplatform::writeFileAtomically(marker, content)) {
        *cause = zkplatform::lastFileError();
        return false;
    }
    return true;
}

// Creates the parents of the relative path, not its last part: for "lib/x/a.txt" these are lib and
// lib/x. Those made before a failure stay.
bool makeDirectoriesBelow(const std::string& directory, const std::string& relative,
                          std::string* cause) {
    std::string path = directory;
    std::string rest = relative;
    size_t slash;
    while ((slash = rest.find('/')) != std::string::npos) {
        path += "/" + rest.substr(0, slash);
        rest = rest.substr(slash + 1);
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            *cause = systemCause("cannot create the directory", path);
            return false;
        }
        // EEXIST is also reported for a file or a link, so the kind is tested after mkdir.
        if (!isRealDirectory(path)) {
            *cause = path + " is not a directory (a link or a file is there)";
            return false;
        }
    }
    return true;
}

int removeIncompleteStoreEntries(const std::string& store) {
    int removed = 0;
    for (const std::string& name : entryNamesIn(store)) {
        const std::string path = zko::composeFullFileName(store, name);
        if (name.compare(0, sizeof kStagingPrefix - 1, kStagingPrefix) == 0) {
            if (zkplatform::removeTreeNoFollow(path)) {
                zko::logLine(7, "Removed what an earlier run left: ", path);
                ++removed;
            }
            continue;
        }
        if (!isStoreNumber(name) || !isRealDirectory(path))
            continue;
        // Done before the marker is opened, since a marker write cut short can leave a temporary
        // file with no marker beside it.
        removeMarkerTemporaries(path);
        const std::string marker = path + "/" + kIncompleteMarker;
        std::ifstream in(marker, std::ios::binary);
        if (!in)
            continue;
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        // Closed before the rename or unlink below, which an open file can block on Windows.
        in.close();
        bool whole = false;
        for (const std::string& entry : lines)
            whole = whole || entry == "*";
        if (whole) {
            removed += removeMarkedDirectory(store, path) ? 1 : 0;
            continue;
        }
        // The marker goes last, once the removals it names are on the disk: a removal cut short
        // keeps the marker, and the next repair removes what is left.
        std::set<std::string> changed;
        for (const std::string& entry : lines) {
            removeAddition(path, entry, &changed);
            // Counts marker lines, whether or not the path was still there.
            ++removed;
        }
        bool synced = true;
        // A directory removed by the climb in removeAddition can be in this set and is passed
        // over; its parent was recorded too, and syncing that covers the removal.
        for (const std::string& directory : changed) {
            if (isRealDirectory(directory) && !zkplatform::syncDirectory(directory))
                synced = false;
        }
        if (!synced) {
            zkservice::logReason("Cannot remove what an earlier run left in ", path, ": ",
                                 zkplatform::lastFileError());
            continue;
        }
        zkplatform::durabilityPoint("remove", marker);
        if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
            zkservice::logReason("Cannot remove what an earlier run left in ", path, ": ",
                                 systemCause("cannot remove", marker));
        zkplatform::syncDirectory(path);
    }
    zkplatform::syncDirectory(store);
    return removed;
}
