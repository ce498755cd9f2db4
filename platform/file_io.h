#pragma once
// The file operations of the update run whose failure matters: the "main" file, the registry
// files, the batch copy and the separators of paths that are written the Windows way. Every write
// goes through a temporary file in the destination's directory, synced before it is renamed into
// place, and the directory is synced after the rename: a reader sees the old file or the whole
// new one, never a half-written one, also after a power cut.

#include <cstddef>
#include <functional>
#include <string>

namespace zkplatform {

// Writes all `size` bytes to the descriptor, going on after interrupted and partial writes. False
// at the first failed write (a full disk, for example). Safe on any thread.
bool writeAll(int fd, const char* data, size_t size);

// Writes `content` to `path` (temporary file, sync, rename, sync of the directory). False when
// anything failed; the destination is then unchanged, no temporary file is left, and
// lastFileError() says why.
bool writeFileAtomically(const std::string& path, const std::string& content);
// Replaces `path` by `content` through a temporary file and a rename, syncing nothing: a reader
// sees the old file or the new one whole, and a power cut may lose the new one. For a file that
// the next durable write replaces (the run report while its run goes on). False as above.
bool replaceFileUnsynced(const std::string& path, const std::string& content);
// Copies `source` over `destination` the same way. False when the source cannot be read or the
// destination cannot be written.
bool copyFileAtomically(const std::string& source, const std::string& destination);

// Writes `content` to a new temporary file beside `path` (named as writeFileAtomically names
// its temporary files) and syncs it, without renaming it. The temporary file's path, or empty
// when that failed (lastFileError() says why; nothing is left).
std::string writeTemporaryFile(const std::string& path, const std::string& content);
// The same with the content of the file `source`.
std::string copyToTemporaryFile(const std::string& source, const std::string& path);

// The batch copy that the command line `xcopy /Y "<directory>\*.<extension>" "<destination>"`
// asks for: every regular file of `sourcePattern`'s directory whose name ends in the pattern's
// extension is copied into `destinationDirectory`, overwriting. True when every file was copied
// (also when there was none); false when the source directory cannot be read, the destination
// is no directory, or a copy failed.
bool copyMatchingFiles(const std::string& sourcePattern, const std::string& destinationDirectory);

// Gives the file `from` the name `to`, replacing a file there in one step (rename(2); on Windows
// MoveFileEx, replacing and written through). On Windows a destination that another program
// holds open without sharing its removal is waited for up to kReplaceWaitMs. False with the
// cause in `why`.
bool replaceName(const std::string& from, const std::string& to, std::string& why);
constexpr int kReplaceWaitMs = 2000;

// Makes the entries of `directory` (renames, new and removed files) durable. False with
// lastFileError() when it cannot be opened or synced.
bool syncDirectory(const std::string& directory);
// Renames `from` to `to` (same file system) and syncs the directory of `to` (and of `from` when
// it differs). False with lastFileError().
bool renameDurably(const std::string& from, const std::string& to);
// Renames `from` to `to` (same file system) without syncing anything: for a file that a later
// syncFileSystemOf() (a FileTransaction's commit) makes durable. False with lastFileError().
bool renameForLaterSync(const std::string& from, const std::string& to);
// Makes `path` durable (fsync of the file, or of the directory). False with lastFileError().
bool syncPath(const std::string& path);
// Writes back everything of the file system that holds `path` (syncfs): the data and names of
// many files at the cost of one sync. False with lastFileError().
bool syncFileSystemOf(const std::string& path);

// True for a name that writeFileAtomically gives its temporary files: "." + the destination's
// name + ".tmp" + six characters.
bool isTemporaryFileName(const std::string& name);
// Removes the file, link or directory tree at `path`; links are removed, never followed. The
// directory `path` itself goes last, so a removal cut short leaves it with its name (the name
// that marks it for removal). True when nothing is left there (also when there was nothing).
bool removeTreeNoFollow(const std::string& path);
// Removes every other name that the regular file `path` has in its own directory (its hard
// links there), never `path` itself; any thread. The number of names removed.
int removeOtherNamesOf(const std::string& path);

// Why the last failing call of the functions above failed, naming the path and the system's
// reason ("cannot create /i/.main.tmpAb12Cd: Read-only file system"). Main thread.
const std::string& lastFileError();

// The crash seam of the tests: called before every rename, every sync and every removal
// (`what` "remove") that the update run and its repair make (`what` names the step, `path` its
// file). With the environment variable ZK_CRASH_AT=<n> the process kills itself with SIGKILL at the
// n-th call (counted from 1); with ZK_CRASH_TRACE=<file> every call appends "<n> <what> <path>" to
// that file. Without them it does nothing. Main thread.
void durabilityPoint(const char* what, const std::string& path);

// The hold seam of the tests: with the environment variable ZK_HOLD_AT=<directory>, a call for
// `place` (its name: what follows its last "/", up to a "?" or "#") while the file
// <directory>/<name> exists creates <directory>/<name>.held and then waits until
// <directory>/<name> is gone (at most 120 s), so that a test can keep a thread at a chosen point
// while the main thread goes on. Without the variable or the file it returns at once. Any
// thread: the download threads call it with their URL just before they make their stream.
void holdPoint(const std::string& place);

// Test seam. When set, `fault` is asked before each write of writeFileAtomically,
// copyFileAtomically, the temporary files and copyMatchingFiles with the final destination path;
// returning true makes that write fail as a full disk would. An empty function removes the
// seam. Main thread only.
using WriteFault = std::function<bool(const std::string& destination)>;
void setWriteFaultForTesting(WriteFault fault);

// Test seam. When set, `fault` is asked before each sync of the functions above (of a file, a
// directory or a file system) with the path synced; a non-zero errno makes that sync fail with
// it, as a failing disk would (EIO). An empty function removes the seam. Main thread only.
using SyncFault = std::function<int(const std::string& path)>;
void setSyncFaultForTesting(SyncFault fault);

}  // namespace zkplatform
