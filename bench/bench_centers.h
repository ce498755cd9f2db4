#pragma once
// Update centers for the benchmarks that compare a signed and hashed center with a plain one.

#include <string>
#include <vector>

namespace httptest {
class NginxServer;
}
namespace testhost {
class TestHost;
}

namespace zkbench {

// Rewrites `center`/registry.rar without the artifacts' Size and SHA256 attributes (what a
// center made before they existed looks like). Empty on success, else what failed.
std::string removeDigests(const std::string& center, const std::string& unrar);

// Makes `directory` hold "trusted.pub" with the example center's public key: the resource
// directory of "updateservice" for a host that trusts that key.
bool writeTrustedKeys(const std::string& directory);

// Publishes `source` twice with zkpublish (`arguments` before the source): `www`/center without
// the artifacts' digests (removeDigests) and `www`/signed, signed with the example key, which
// keeps them; `trustDir` gets the key (writeTrustedKeys). Empty on success, else what failed.
std::string publishPlainAndSigned(const std::string& source, const std::string& www,
                                  const std::string& trustDir,
                                  const std::vector<std::string>& arguments = {});

// Points the host at nginx's "/center" with no trusted key, or at its "/signed" trusting the key
// in `trustDir`.
void useCenter(testhost::TestHost& host, const httptest::NginxServer& nginx, bool signedCenter,
               const std::string& trustDir);

}  // namespace zkbench
