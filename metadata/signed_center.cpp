/*
 * Judges a loaded registry in two independent ways: its components against the version list, and
 * its artifacts against the digests it announces. Nothing here changes the set that is passed in.
 */
#include "metadata/signed_center.h"

#include <set>

bool registryMatchesVersionList(const VersionMap& listed, const RemoteComponentSet& registry,
                                std::string& reason) {
    // The check runs one way only: a listed component that the registry lacks passes. On success
    // `reason` is left as it was.
    for (const auto& entry : registry.components) {
        auto found = listed.find(entry.first);
        if (found == listed.end()) {
            reason =
                "it lists the component " + entry.first + ", which the version list does not name";
            return false;
        }
        if (found->second != entry.second->version) {
            reason = "it offers " + entry.first + " " + entry.second->version.toString() +
                     ", the version list " + found->second.toString();
            return false;
        }
    }
    return true;
}

const zktrust::SizedDigest* announcedDigest(const RemoteComponentSet& registry,
                                            const std::string& location) {
    // The result points into the registry's own map, so it must not outlive that entry.
    auto found = registry.artifactDigests.find(location);
    return found == registry.artifactDigests.end() ? nullptr : &found->second;
}

std::vector<std::string> artifactsWithoutDigest(const RemoteComponentSet& registry) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& entry : registry.components) {
        for (const auto& artifact : entry.second->artifacts) {
            // The insertion comes last, so `seen` takes only locations without a digest; one
            // shared by two components is reported once.
            if (artifact && !announcedDigest(registry, artifact->location) &&
                seen.insert(artifact->location).second)
                out.push_back(artifact->location);
        }
    }
    return out;
}
