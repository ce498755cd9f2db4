/*
 * Detects artifacts whose file changed while the revision stayed the same. A manifest maps each
 * artifact location to its revision and the SHA-256 of its source file, not of the packed archive.
 * The current one is hashed from the files on disk, the previous one is parsed back from the text
 * form, and the two are compared by location.
 */
#include "revision_check.h"

#include <fstream>
#include <sstream>

#include "trust/sha256.h"

namespace zkpublish {

const char kManifestName[] = "zkpublish.manifest";

// Stops at the first unreadable file and leaves the entries hashed so far in `manifest`, so use
// the result only when this returns true.
bool makeManifest(const std::vector<Publisher::ArtifactFile>& files, Manifest* manifest,
                  std::string* problem) {
    manifest->clear();
    for (const Publisher::ArtifactFile& f : files) {
        zktrust::Sha256Digest digest{};
        long long size = 0;
        if (!zktrust::sha256File(f.file, digest, size)) {
            *problem = f.file + ": cannot be read";
            return false;
        }
        (*manifest)[f.location] = {f.revision, zktrust::toHex(digest)};
    }
    return true;
}

// A file that cannot be opened gives an empty manifest, against which staleRevisions() reports
// nothing.
Manifest readManifest(const std::string& path) {
    Manifest manifest;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // "<revision> <sha256> <location>"; the location may hold blanks.
        const size_t first = line.find(' ');
        // For "3 ab12 my file", first is 1 and second is 6: the hash is the 4 characters from 2,
        // the location everything from 7.
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos || second + 1 >= line.size())
            continue;
        ManifestEntry entry;
        try {
            // stoll throws on text that is no number or out of range; such a line is skipped and
            // reading goes on.
            entry.revision = std::stoll(line.substr(0, first));
        } catch (...) {
            continue;
        }
        entry.sha256 = line.substr(first + 1, second - first - 1);
        manifest[line.substr(second + 1)] = entry;
    }
    return manifest;
}

std::string manifestText(const Manifest& manifest) {
    std::ostringstream out;
    for (const auto& [location, entry] : manifest)
        out << entry.revision << ' ' << entry.sha256 << ' ' << location << '\n';
    return out.str();
}

std::vector<std::string> staleRevisions(const Manifest& previous, const Manifest& current,
                                        const std::vector<Publisher::ArtifactFile>& files) {
    std::vector<std::string> stale;
    for (const Publisher::ArtifactFile& f : files) {
        const auto before = previous.find(f.location);
        const auto now = current.find(f.location);
        // Artifacts missing from either manifest have nothing to compare with and are passed over.
        if (before == previous.end() || now == current.end() ||
            before->second.sha256 == now->second.sha256 ||
            now->second.revision != before->second.revision)
            continue;
        stale.push_back(f.file + ": the file of artifact " + f.location +
                        " differs from the one published before, but its Revision is still " +
                        std::to_string(now->second.revision) +
                        ": installations that have it keep the old file; raise the Revision");
    }
    return stale;
}

}  // namespace zkpublish
