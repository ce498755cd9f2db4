#pragma once
// File steps of installing a component into the component store.
//
// Store directories that a run makes or adds to hold the marker file ".zkupdate-incomplete"
// until the run's registry update commits (update/finalisation.cpp). The marker names what the
// run added: "*" for a directory the run made as a whole, otherwise one relative path a line,
// written before the file is put there. What a marker names is removed by the first run of a
// later process (removeIncompleteStoreEntries), so a run that never committed leaves nothing.

#include <string>
#include <vector>

#include <wx/string.h>

// The name of the marker file in a store directory.
extern const char* const kIncompleteMarker;

// Copies the regular file `source` to `destination` (with the source's mode) unless anything
// exists there already (then false, nothing copied). Both paths may be written with "\" or "/"
// separators. True when the copy was made; otherwise `why` (when given) says why in words. The
// copy is written like the other files of a run (platform/file_io.h: temporary file, rename,
// the write-fault seam).
bool copyFileIfAbsent(const wxString& source, const wxString& destination,
                      std::string* why = nullptr);

// Whether `name` is the name of a numbered store directory: decimal digits, at most nine.
bool isStoreNumber(const std::string& name);
// The names in `directory` ("." and ".." aside), in byte order; none when it cannot be read.
std::vector<std::string> entryNamesIn(const std::string& directory);

// The smallest n, from 0, for which nothing at all (no file, directory or link, dangling or
// not) is at `store` joined with the decimal text of n.
int chooseStoreNumber(const std::string& store);

// True when `location` can be put below `store`/n without following a link: nothing is at the
// file's path, and each directory on the way is missing or a real directory.
bool storeCandidateUsable(const std::string& store, int n, const std::string& location);

// Makes `directory` (missing) as a new directory holding the marker "*", atomically: a reader
// sees no directory or the marked one. False with `cause` set (also when it exists).
bool makeMarkedDirectory(const std::string& directory, std::string* cause);

// Records in the marker of `directory` (an existing real directory) that `relative` is about to
// be added; synced before it returns. False with `cause`.
bool markAddition(const std::string& directory, const std::string& relative, std::string* cause);

// Makes the missing directories of `relative`'s parent below `directory`, never following a
// link. False with `cause`.
bool makeDirectoriesBelow(const std::string& directory, const std::string& relative,
                          std::string* cause);

// Removes what the markers of the numbered directories of `store` name, and the store's staging
// directories (".zkstage-" names); each removed path is logged at level 7. The number of
// paths removed.
int removeIncompleteStoreEntries(const std::string& store);

// The directory of `store` that will hold an unpacked or copied file while it is made: a new
// directory with a ".zkstage-" name. Empty with `cause` when it cannot be made.
std::string makeStagingDirectory(const std::string& store, std::string* cause);
