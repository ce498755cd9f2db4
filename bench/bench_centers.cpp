/*
 * Prepares files on disk for the benchmarks: it unpacks a center's registry archive beside the
 * center, cuts the digest attributes out of each file's text and packs the result over the
 * original, and it fills a key directory.
 */
#include "bench/bench_centers.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "bench/bench_process.h"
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
    // The leading space is part of the match, so removing an attribute leaves its neighbours one
    // space apart.
    const std::regex digest(" (Size|SHA256)=\"[^\"]*\"");
    for (const auto& entry : fs::directory_iterator(unpacked + "/registry")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        ok = ok && writer.addData("registry/" + entry.path().filename().string(),
                                  std::regex_replace(text.str(), digest, ""));
    }
    // close() stands first so that it runs even after a failed step; the earlier failure still
    // decides the result.
    ok = writer.close() && ok;
    fs::remove_all(unpacked);
    return ok ? std::string() : "cannot rewrite " + registry + ": " + writer.error();
}

bool writeTrustedKeys(const std::string& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    fs::copy_file(ZK_EXAMPLE_PUBLIC_KEY, directory + "/trusted.pub",
                  fs::copy_options::overwrite_existing, error);
    return !error;
}

}  // namespace zkbench
