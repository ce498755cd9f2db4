// Fuzz target of the path checks: what the framework, the extraction tool and the RAR writer
// accept stays inside its destination once normalised.

#include <string>
#include <vector>

#include "entry_path.h"
#include "fuzz_target.h"
#include "rar_writer.h"
#include "zko/component.h"

namespace zkfuzz {
namespace {

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path + '/') {
        if (c == '/' || c == '\\') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

bool driveLetter(const std::string& part) {
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The components that name something, with both separators; none is "..", the first has no
// drive letter, and there is at least one.
void checkStaysInside(const std::string& path) {
    ZK_FUZZ_CHECK(!path.empty() && path[0] != '/' && path[0] != '\\');
    std::vector<std::string> named;
    for (const std::string& part : components(path))
        if (!part.empty() && part != ".")
            named.push_back(part);
    ZK_FUZZ_CHECK(!named.empty());
    ZK_FUZZ_CHECK(!driveLetter(named.front()));
    for (const std::string& part : named)
        ZK_FUZZ_CHECK(part != "..");
}

}  // namespace

// The input is a name, then (after a NUL byte) a link target.
void fuzzPathChecks(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string name = input.substr(0, nul);
    const std::string target = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    if (zko::relativePathProblem(name) == nullptr) {
        checkStaysInside(name);
        // Its last component that is not empty is not "." either (it would name a directory).
        std::string last;
        for (const std::string& part : components(name))
            if (!part.empty())
                last = part;
        ZK_FUZZ_CHECK(last != ".");
    }

    std::string clean = "\x01";
    if (zkunrar::cleanEntryPath(name, clean) == nullptr) {
        ZK_FUZZ_CHECK(clean.find('\\') == std::string::npos);
        if (!clean.empty()) {
            checkStaysInside(clean);
            for (const std::string& part : components(clean))
                ZK_FUZZ_CHECK(!part.empty() && part != ".");
            std::string again;
            ZK_FUZZ_CHECK(zkunrar::cleanEntryPath(clean, again) == nullptr && again == clean);
        }
        std::string cleanTarget;
        if (!clean.empty() && zkunrar::checkSymlinkTarget(clean, target, cleanTarget) == nullptr) {
            // Resolved from the link's directory without following links, the target never
            // climbs above the destination.
            long depth = 0;
            for (char c : clean)
                depth += c == '/';
            ZK_FUZZ_CHECK(!cleanTarget.empty() && cleanTarget[0] != '/');
            bool first = true;
            for (const std::string& part : components(cleanTarget)) {
                if (part.empty() || part == ".")
                    continue;
                if (first)
                    ZK_FUZZ_CHECK(!driveLetter(part));
                first = false;
                depth += part == ".." ? -1 : 1;
                ZK_FUZZ_CHECK(depth >= 0);
            }
        }
    } else {
        ZK_FUZZ_CHECK(clean == "\x01");  // unchanged when refused
    }

    // The writer's names are names the tool extracts as they are.
    if (zkrar::RarWriter::checkName(name) == nullptr) {
        std::string extracted;
        ZK_FUZZ_CHECK(zkunrar::cleanEntryPath(name, extracted) == nullptr && extracted == name);
    }
}

}  // namespace zkfuzz
