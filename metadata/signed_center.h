#pragma once
// What a signed center's registry must be once its archive matched the signed statement: the
// rules the update check applies and `zkpublish verify` applies before a center goes out, in one
// place so that the two judge alike.

#include <string>
#include <vector>

#include "metadata/remote_component_set.h"
#include "metadata/version_compare.h"

// Every component the registry offers is named by the version list (`listed`), at the version
// list's version. False with the reason ("it lists the component X, which the version list does
// not name", "it offers X 1.1, the version list 1.0").
bool registryMatchesVersionList(const VersionMap& listed, const RemoteComponentSet& registry,
                                std::string& reason);

// What the signed registry announces for an artifact's archive (by location), or null: a signed
// center vouches for nothing else, so the update refuses to download such an artifact.
const zktrust::SizedDigest* announcedDigest(const RemoteComponentSet& registry,
                                            const std::string& location);

// The locations of the artifacts of the registry's components that have no announced size and
// SHA-256 (each once, in order).
std::vector<std::string> artifactsWithoutDigest(const RemoteComponentSet& registry);
