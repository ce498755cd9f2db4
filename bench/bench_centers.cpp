/*
 * Prepares two update centers from one source tree and switches a host between them. The publisher
 * runs twice, then the plain copy's registry is unpacked, stripped of digests and packed again,
 * and the public key is copied to the trust directory. Publishing has to come before switching,
 * which only sets URLs and a directory on the host.
 */
#include "bench/bench_centers.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "bench/bench_process.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "tools/rarwriter/rar_writer.h"

namespace fs = std::filesystem;

namespace zkbench {

std::string removeDigests(const std::string& center, const std::string& unrar) {
    const std::string registry = center + "/registry.rar";
    const std::string unpacked = center + ".registry";
    if (runQuiet({unrar, "x", registry, unpacked + "/"}) != 0)
        return "cannot extract " + registry;
    zkrar::RarWriter writer;
    bool ok = writer.create(registry) && writer.addDirectory("registry");
    // The leading space goes with the attribute, so <Artifact Url="a" Size="12"/> becomes
    // <Artifact Url="a"/>.
    const std::regex digest(" (Size|SHA256)=\"[^\"]*\"");
    for (const auto& entry : fs::directory_iterator(unpacked + "/registry")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        ok = ok && writer.addData("registry/" + entry.path().filename().string(),
                                  std::regex_replace(text.str(), digest, ""));
    }
    // close() stands first so that it runs even after an earlier failure; the other order would
    // skip it.
    ok = writer.close() && ok;
    fs::remove_all(unpacked);
    return ok ? std::string() : "cannot rewrite " + registry + ": " + writer.error();
}

bool writeTrustedKeys(const std::string& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    // copy_file resets error, so the result is the copy's alone; a directory that could not be
    // made shows up as a failed copy.
    fs::copy_file(ZK_EXAMPLE_PUBLIC_KEY, directory + "/trusted.pub",
                  fs::copy_options::overwrite_existing, error);
    return !error;
}

std::string publishPlainAndSigned(const std::string& source, const std::string& www,
                                  const std::string& trustDir,
                                  const std::vector<std::string>& arguments) {
    std::vector<std::string> plain{ZK_ZKPUBLISH_PATH};
    plain.insert(plain.end(), arguments.begin(), arguments.end());
    // Copied before the positional arguments are added, so both runs share the options and differ
    // in signing and destination.
    std::vector<std::string> signedOne = plain;
    signedOne.insert(signedOne.end(), {"--sign", ZK_EXAMPLE_KEY, source, www + "/signed"});
    plain.insert(plain.end(), {source, www + "/center"});
    if (runQuiet(plain) != 0 || runQuiet(signedOne) != 0)
        return "zkpublish failed on the generated tree";
    std::string error = removeDigests(www + "/center", ZK_UNRAR_PATH);
    if (error.empty() && !writeTrustedKeys(trustDir))
        error = "cannot write " + trustDir + "/trusted.pub";
    return error;
}

void useCenter(testhost::TestHost& host, const httptest::NginxServer& nginx, bool signedCenter,
               const std::string& trustDir) {
    const std::string center = signedCenter ? "/signed" : "/center";
    host.netInfo->centers = {{wxString::FromUTF8(nginx.url(center + "/simpleversion.rar")),
                              wxString::FromUTF8(nginx.url(center + "/registry.rar"))}};
    // Set in both cases, so going back to the plain center drops the trust directory of an earlier
    // signed run.
    host.resourceRegistry.resourcesOf("updateservice").directory =
        signedCenter ? trustDir : std::string();
}

}  // namespace zkbench
