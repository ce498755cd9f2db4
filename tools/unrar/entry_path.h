#pragma once

#include <string>

namespace zkunrar {

// Checks of the names and link targets read from an archive, before anything is written. Both "/"
// and "\" count as separators, as they do for the archives' Windows users.

// Turns an entry name into a clean relative path below the destination: backslashes become "/",
// empty and "." components are dropped. Returns null and sets `clean` when the name is usable
// ("" for a name that designates the destination itself, such as "./"); otherwise returns the
// reason: an absolute path, a drive letter, a ".." component.
const char* cleanEntryPath(const std::string& name, std::string& clean);

// Checks the target of a symbolic link that will be created at `cleanPath` (a result of
// cleanEntryPath). Returns null and sets `cleanTarget` (backslashes turned into "/") when the
// target is relative, its ".." components all come first and do not climb above the destination;
// otherwise the reason. Links made under this rule lead only into the destination, even through
// each other.
const char* checkSymlinkTarget(const std::string& cleanPath, const std::string& target,
                               std::string& cleanTarget);

}  // namespace zkunrar
