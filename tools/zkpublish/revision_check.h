#pragma once
// A changed file needs a higher Revision: an installation that has an artifact's revision never
// fetches that artifact again, so a file published anew under the same Revision reaches nobody
// who has the old one (while the host shows the component's new version as installed).
//
// zkpublish keeps a record of what it published in the output, "zkpublish.manifest": a line per
// artifact with its revision, the SHA-256 of its file and its location. The next publication into
// that output compares its files with the record.

#include <map>
#include <string>
#include <vector>

#include "publisher.h"

namespace zkpublish {

extern const char kManifestName[];  // "zkpublish.manifest"

struct ManifestEntry {
    long long revision = 0;
    std::string sha256;  // lower-case hex
};
using Manifest = std::map<std::string, ManifestEntry>;  // by location

// The record in `path`; empty when there is none (a center of an older zkpublish) or it cannot
// be read.
Manifest readManifest(const std::string& path);
std::string manifestText(const Manifest& manifest);

// "<file>: ..." when the artifact's file differs from the previous publication's under the same
// revision (`now`: its record in this publication); empty otherwise. A lower revision is a
// rollback, which is the publisher's to make (installations that have the higher one keep it
// either way).
std::string staleRevision(const Manifest& previous, const Publisher::ArtifactFile& file,
                          const ManifestEntry& now);

}  // namespace zkpublish
