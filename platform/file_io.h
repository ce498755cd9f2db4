#pragma once
// The file operations of the update run whose failure matters: the "main" file, the batch copy of
// the registry files and the separators of paths that are written the Windows way. Every write
// goes through a temporary file in the destination's directory and a rename, so a reader sees the
// old file or the whole new one, never a half-written one.

#include <cstddef>
#include <functional>
#include <string>

namespace zkplatform {

// Writes all `size` bytes to the descriptor, going on after interrupted and partial writes. False
// at the first failed write (a full disk, for example). Safe on any thread.
bool writeAll(int fd, const char* data, size_t size);

// Writes `content` to `path` (temporary file, then rename). False when anything failed; the
// destination is then unchanged and no temporary file is left.
bool writeFileAtomically(const std::string& path, const std::string& content);
// Copies `source` over `destination` the same way. False when the source cannot be read or the
// destination cannot be written.
bool copyFileAtomically(const std::string& source, const std::string& destination);

// The batch copy that the command line `xcopy /Y "<directory>\*.<extension>" "<destination>"`
// asks for: every regular file of `sourcePattern`'s directory whose name ends in the pattern's
// extension is copied into `destinationDirectory`, overwriting. True when every file was copied
// (also when there was none); false when the source directory cannot be read, the destination
// is no directory, or a copy failed.
bool copyMatchingFiles(const std::string& sourcePattern, const std::string& destinationDirectory);

// Test seam. When set, `fault` is asked before each write of writeFileAtomically,
// copyFileAtomically and copyMatchingFiles with the final destination path; returning true makes
// that write fail as a full disk would. An empty function removes the seam. Main thread only.
using WriteFault = std::function<bool(const std::string& destination)>;
void setWriteFaultForTesting(WriteFault fault);

}  // namespace zkplatform
