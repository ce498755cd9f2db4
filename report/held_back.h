#pragma once
// The versions that a rollback took back ("held back"), which the service and the host share: a
// file in the update working directory with one "<id> <version>" line per component (tab
// between). A check does not offer a held-back version, nor a lower one, again; a newer one it
// offers as always.

#include <map>
#include <string>

namespace zkreport {

// The file's name in the working directory, and its path there.
extern const char* const kHeldBackFileName;
std::string heldBackPath(const std::string& workingDirectory);

// Id to held-back version. Empty without the file; lines that are not "<id> <version>" are
// skipped.
std::map<std::string, std::string> readHeldBack(const std::string& workingDirectory);

// The file's content for `held`.
std::string heldBackText(const std::map<std::string, std::string>& held);

}  // namespace zkreport
