#pragma once
// The artifact list of a remote registry: every downloadable file that components refer to,
// grouped in directories.

#include <map>
#include <string>
#include <vector>

#include <wx/string.h>

#include "trust/sha256.h"
#include "zko/artifact.h"
#include "zko/referenced.h"

// A patch that turns an installed file into the artifact's new file (zstd's patch-from format:
// a zstd frame made with the base file as its prefix). Announced by the optional attributes
// "PatchBase" (the base revision), "PatchBaseSHA256" (the base file's SHA-256), "PatchUrl" (the
// patch's path relative to the update center), "PatchSize", "PatchSHA256" (of the patch) and
// "FileSHA256" (of the new file) of an artifact element; readers that do not know them skip
// them. `url` is relative until the registry's server is known.
struct PatchOffer {
    int32_t baseRevision = 0;
    zktrust::Sha256Digest baseSha256{};
    std::string url;
    zktrust::SizedDigest patch;
    zktrust::Sha256Digest fileSha256{};
};

class ArtifactCatalog : public zko::SafeReferenced {
public:
    // Directory id to its artifacts, in document order.
    std::map<std::string, zko::ArtifactList> artifactsByDirectory;
    // Every artifact of the file by its location.
    std::map<std::string, zko::ref_ptr<zko::Artifact>> artifactsByLocation;
    // The size and SHA-256 of an artifact's archive, by location, for the artifacts whose element
    // has a "Size" or a "SHA256" attribute (readers that do not know them skip them).
    std::map<std::string, zktrust::SizedDigest> digestsByLocation;
    // The patches offered, by location: only complete and well-formed offers.
    std::map<std::string, PatchOffer> patchesByLocation;
    // The locations skipped as unsafe, by the directory that held them.
    std::map<std::string, std::vector<std::string>> skippedByDirectory;
    // Why each skipped location was skipped.
    std::map<std::string, std::string> skippedLocations;
    // The elements of each directory that could not be read (an Artifact without a Location), or
    // were replaced (a second directory of the same ID replaces the first), described for a log
    // line ("the Artifact element at line 9 has no Location"); by directory id. A component that
    // takes such a directory lacks what they described.
    std::map<std::string, std::vector<std::string>> droppedByDirectory;

    // Reads an artifact list file: root "ArtifactList", "AritifactDirectory" children with an
    // "ID", their "Artifact" children. A file that cannot be loaded or has another root leaves
    // the catalog empty and the result is false (a file refused by a limit logs the limit, level
    // 5). Artifacts whose location is not a safe relative path, and Artifact elements without a
    // Location, are skipped with a level-5 log line. A later directory or artifact of the same
    // key replaces the earlier one (a replaced directory is noted in droppedByDirectory).
    bool readArtifactList(const wxString& path);
};

// Size limit of an artifact list file.
constexpr size_t kMaxArtifactListBytes = 64u * 1024 * 1024;
