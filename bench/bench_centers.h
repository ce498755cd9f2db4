#pragma once
// Update centers for the benchmarks that compare a signed and hashed center with a plain one.

#include <string>

namespace zkbench {

// Rewrites `center`/registry.rar without the artifacts' Size and SHA256 attributes (what a
// center made before they existed looks like). Empty on success, else what failed.
std::string removeDigests(const std::string& center, const std::string& unrar);

// Makes `directory` hold "trusted.pub" with the example center's public key: the resource
// directory of "updateservice" for a host that trusts that key.
bool writeTrustedKeys(const std::string& directory);

}  // namespace zkbench
