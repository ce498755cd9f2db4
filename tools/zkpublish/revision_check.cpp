/*
 * Keeps the record of one publication as text and uses it to judge the next. manifestText writes a
 * line per artifact in the map's order, and readManifest takes those lines back, skipping any it
 * cannot split. staleRevision then compares one artifact with its earlier entry and returns a
 * message, or an empty string when there is nothing to refuse.
 */
#include "revision_check.h"

#include <fstream>
#include <sstream>

namespace zkpublish {

const char kManifestName[] = "zkpublish.manifest";

Manifest readManifest(const std::string& path) {
    Manifest manifest;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // "<revision> <sha256> <location>"; the location may hold blanks.
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        // For "3 ab12 a b.dll" the blanks found are at 1 and 6, so the location is the whole rest,
        // "a b.dll"; a line without a location is skipped.
        if (second == std::string::npos || second + 1 >= line.size())
            continue;
        ManifestEntry entry;
        try {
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

std::string staleRevision(const Manifest& previous, const Publisher::ArtifactFile& file,
                          const ManifestEntry& now) {
    const auto before = previous.find(file.location);
    // Revision 4 with a new hash passes over a recorded 3, and so does 2; 3 with a new hash is
    // refused.
    if (before == previous.end() || before->second.sha256 == now.sha256 ||
        now.revision != before->second.revision)
        return std::string();
    return file.file + ": the file of artifact " + file.location +
           " differs from the one published before, but its Revision is still " +
           std::to_string(now.revision) +
           ": installations that have it keep the old file; raise the Revision";
}

}  // namespace zkpublish
