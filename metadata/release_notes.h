#pragma once
// Release notes of a center: a text file per component version in the registry archive,
// "registry/notes/<id>-<version>.txt" (UTF-8, at most kMaxReleaseNotesBytes), signed with the
// registry. Readers that do not know them skip the directory; zkpublish writes them from the
// source tree's notes/<id>.txt, and the check reads those of the newer components.

#include <cstddef>
#include <string>

#include "zko/version.h"

constexpr size_t kMaxReleaseNotesBytes = 64 * 1024;

// The notes' path relative to the extracted registry directory.
inline std::string releaseNotesPath(const std::string& id, const zko::Version& version) {
    return "notes/" + id + "-" + version.toString() + ".txt";
}
