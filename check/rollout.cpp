/*
 * Turns an installation's random id into a stable number from 0 to 99, and reads the host's
 * one-time list of forced ids. installationBucket() takes the stored id if isId() accepts it, and
 * otherwise writes a new one before bucketOf() hashes it. The id file is what keeps the bucket the
 * same between calls, while takeForcedUpdates() removes its file after reading it.
 */
#include "check/rollout.h"

#include <cstdio>
#include <random>
#include <sstream>

#include "host/update_service_api.h"
#include "platform/file_io.h"
#include "trust/sha256.h"
#include "zko/files.h"

namespace rollout {

namespace {

// An id as this module draws it: 32 lower-case hex digits.
bool isId(const std::string& text) {
    // An empty string, which firstLine() gives for a missing file, fails here, so missing and
    // malformed ids are both replaced.
    if (text.size() != 32)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string firstLine(const std::string& path) {
    std::string line;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[128];
        const size_t n = std::fread(buffer, 1, sizeof buffer, file);
        std::fclose(file);
        line.assign(buffer, n);
        const size_t end = line.find_first_of("\r\n");
        if (end != std::string::npos)
            line.resize(end);
    }
    return line;
}

}  // namespace

// Reads the first 8 digest bytes as a big-endian number and takes the remainder by 100: bytes 00
// 00 00 00 00 00 01 05 make 261, so bucket 61. Changing the hash, the byte order or the divisor
// would move installations already placed.
int bucketOf(const std::string& id) {
    zktrust::Sha256 hash;
    hash.update(id.data(), id.size());
    const zktrust::Sha256Digest digest = hash.finish();
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | digest[static_cast<size_t>(i)];
    return static_cast<int>(value % 100);
}

int installationBucket(const std::string& workingDirectory, std::string* problem) {
    const std::string path = zko::composeFullFileName(workingDirectory, kInstallationIdFile);
    std::string id = firstLine(path);
    if (isId(id))
        return bucketOf(id);
    // None yet (or one that is not an id): drawn from the system's randomness, once.
    std::random_device random;
    static const char kHex[] = "0123456789abcdef";
    id.clear();
    for (int i = 0; i < 32; ++i)
        id += kHex[random() % 16];
    if (!zkplatform::writeFileAtomically(path, id + "\n")) {
        if (problem)
            *problem = "the installation id " + path +
                       " cannot be written: " + zkplatform::lastFileError();
        return -1;
    }
    return bucketOf(id);
}

std::set<std::string> takeForcedUpdates(const std::string& workingDirectory) {
    const std::string path =
        zko::composeFullFileName(workingDirectory, zko::kForcedUpdatesFileName);
    std::set<std::string> ids;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return ids;
    std::string text;
    char buffer[4096];
    size_t n;
    // No further block is added once 1 MiB is held, which is 256 full blocks.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1u << 20))
        text.append(buffer, n);
    std::fclose(file);
    std::remove(path.c_str());
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            ids.insert(line);
    }
    return ids;
}

}  // namespace rollout
