// Fuzz targets of the readers of an update center's files and of versions.

#include <memory>
#include <string>
#include <vector>

#include <wx/xml/xml.h>

#include "fuzz_support.h"
#include "fuzz_target.h"
#include "metadata/artifact_catalog.h"
#include "metadata/remote_component_set.h"
#include "metadata/version_compare.h"
#include "zko/component.h"
#include "zko/version.h"

namespace zkfuzz {
namespace {

std::string inputFile(const char* name, const uint8_t* data, size_t size) {
    initialiseToolkit();
    const std::string path = scratchDirectory() + "/" + name;
    writeFile(path, data, size);
    return path;
}

void checkRoundTrip(const zko::Version& v) {
    zko::Version again;
    ZK_FUZZ_CHECK(again.fromString(v.toString()));
    ZK_FUZZ_CHECK(again == v);
}

}  // namespace

// The "simpleversion" file: every id kept is a single file name, every version prints and
// parses back to itself.
void fuzzVersionList(const uint8_t* data, size_t size) {
    RemoteComponentSet set;
    set.readSimpleVersionFile(inputFile("simpleversion", data, size));
    ZK_FUZZ_CHECK(set.kind == (set.versions.empty() ? RemoteComponentSet::Kind::Nothing
                                                    : RemoteComponentSet::Kind::VersionList));
    for (const auto& entry : set.versions) {
        ZK_FUZZ_CHECK(zko::fileNameProblem(entry.first) == nullptr);
        checkRoundTrip(entry.second);
    }
}

// The artifact list: every artifact kept has a safe relative location, and the two views of the
// catalog agree.
void fuzzArtifactList(const uint8_t* data, size_t size) {
    ArtifactCatalog catalog;
    const bool read = catalog.readArtifactList(inputFile("artifacts.artifactlist", data, size));
    if (!read)
        ZK_FUZZ_CHECK(catalog.artifactsByLocation.empty() && catalog.artifactsByDirectory.empty());
    for (const auto& entry : catalog.artifactsByLocation) {
        ZK_FUZZ_CHECK(entry.second);
        ZK_FUZZ_CHECK(zko::relativePathProblem(entry.first) == nullptr);
    }
    for (const auto& directory : catalog.artifactsByDirectory)
        for (const auto& artifact : directory.second) {
            ZK_FUZZ_CHECK(artifact);
            ZK_FUZZ_CHECK(zko::relativePathProblem(artifact->location) == nullptr);
        }
    for (const auto& entry : catalog.skippedLocations)
        ZK_FUZZ_CHECK(zko::relativePathProblem(entry.first) != nullptr);
}

// One ".component" file: a component read has a version that round-trips, and saving it and
// reading the saved element back gives the same id and version.
void fuzzComponentFile(const uint8_t* data, size_t size) {
    const auto component =
        zko::Component::fromXMLFile(inputFile("x.component", data, size), kMaxComponentFileBytes);
    if (!component)
        return;
    checkRoundTrip(component->version);
    std::unique_ptr<wxXmlNode> node(component->createXMLNode());
    ZK_FUZZ_CHECK(node && component->saveToXMLNode(node.get()));
    const auto again = component->newInstance();
    ZK_FUZZ_CHECK(again && again->loadFromXMLNode(node.get()));
    ZK_FUZZ_CHECK(again->id == component->id);
    ZK_FUZZ_CHECK(again->version == component->version);
}

// Versions and their order: up to three texts (one per line). A parsed version prints and parses
// back to itself; the order is a strict weak order (irreflexive, antisymmetric, transitive) whose
// equivalence is equality, and <=, >= agree with it.
void fuzzVersions(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<zko::Version> versions;
    size_t start = 0;
    while (versions.size() < 3 && start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        zko::Version v;
        const bool parsed = v.fromString(text.substr(start, end - start));
        if (parsed)
            checkRoundTrip(v);
        versions.push_back(v);  // a failed parse keeps what it read: still a version to order
        start = end + 1;
    }
    for (const auto& a : versions) {
        ZK_FUZZ_CHECK(!(a < a));
        for (const auto& b : versions) {
            ZK_FUZZ_CHECK(!(a < b && b < a));
            ZK_FUZZ_CHECK((!(a < b) && !(b < a)) == (a == b));
            ZK_FUZZ_CHECK((a <= b) == !(b < a));
            ZK_FUZZ_CHECK((a >= b) == !(a < b));
            for (const auto& c : versions)
                if (a < b && b < c)
                    ZK_FUZZ_CHECK(a < c);
        }
    }
}

}  // namespace zkfuzz
