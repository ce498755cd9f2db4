/*
 * Parses an artifact list as a stream of element events and fills the catalog's maps from it.
 * readArtifactList hands an ArtifactListReader to zko::readXmlFile: a depth-1 start element opens
 * a directory, depth-2 artifacts gather in its pending lists, and the depth-1 end element commits
 * those lists under the directory's id. The maps by location are filled at once, artifact by
 * artifact. After a fault-free read the skipped and dropped elements are logged and the maps are
 * moved into the catalog; a failed read returns before the catalog is touched.
 */
#include "metadata/artifact_catalog.h"

#include <climits>

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "metadata/entry_checks.h"
#include "service/run_notes.h"
#include "zko/component.h"
#include "zko/log.h"
#include "zko/strings.h"
#include "zko/xml.h"

namespace {

// Builds the two maps of an artifact list as it is parsed. They reach the catalog, and the
// skipped artifacts are logged, only when the whole file has been read without fault, as with a
// loaded document.
class ArtifactListReader : public zko::XmlElementHandler {
public:
    std::map<std::string, zko::ArtifactList> byDirectory;
    std::map<std::string, zko::ref_ptr<zko::Artifact>> byLocation;
    std::map<std::string, zktrust::SizedDigest> digests;
    std::map<std::string, PatchOffer> patches;
    // Locations that are not safe relative paths, in document order: logged afterwards.
    std::vector<std::string> skipped;
    // endElement stores a list here for each directory with an ID, empty or not, so that a second
    // directory of one ID overwrites what the first one skipped. readArtifactList passes on the
    // lists that hold something. droppedByDirectory works the same way.
    std::map<std::string, std::vector<std::string>> skippedByDirectory;
    std::map<std::string, std::vector<std::string>> droppedByDirectory;
    // The line of each directory element read, by id.
    std::map<std::string, unsigned long> directoryLines;

    bool startElement(unsigned depth, const char* name, const char* const* attributes) override {
        if (depth == 0)
            return std::strcmp(name, "ArtifactList") == 0;  // another root: nothing to read
        if (depth == 1) {
            // Cleared before the name and ID tests, so the children of a foreign element or of a
            // directory without an ID are passed over at depth 2.
            inDirectory_ = false;
            if (std::strcmp(name, "AritifactDirectory") != 0)
                return true;
            const char* id = nullptr;
            for (const char* const* a = attributes; a[0] && a[1]; a += 2) {
                if (std::strcmp(a[0], "ID") == 0) {
                    id = a[1];
                    break;
                }
            }
            if (!id)
                return true;  // a directory without an id is skipped whole
            directoryId_ = id;
            list_.clear();
            skippedHere_.clear();
            droppedHere_.clear();
            auto earlier = directoryLines.find(directoryId_);
            if (earlier != directoryLines.end())
                droppedHere_.push_back("the AritifactDirectory element at line " +
                                       std::to_string(earlier->second) +
                                       " is replaced by the one of the same ID at line " +
                                       std::to_string(currentLine()));
            directoryLines[directoryId_] = currentLine();
            inDirectory_ = true;
        } else if (depth == 2 && inDirectory_ && std::strcmp(name, "Artifact") == 0) {
            zko::ref_ptr<zko::Artifact> artifact = zko::Artifact::fromXMLAttributes(attributes);
            if (!artifact) {
                droppedHere_.push_back("the Artifact element at line " +
                                       std::to_string(currentLine()) + " has no Location");
                return true;
            }
            if (!isSafeLocation(artifact->location)) {
                skipped.push_back(artifact->location);
                skippedHere_.push_back(artifact->location);
                return true;
            }
            // These maps span all directories, so the last accepted element of a location decides
            // its artifact, digest and patch. Replacing a directory does not take its artifacts
            // out of them.
            byLocation[artifact->location] = artifact;
            readDigest(artifact->location, attributes);
            readPatch(artifact->location, attributes);
            list_.push_back(std::move(artifact));
        }
        return true;
    }

    void endElement(unsigned depth) override {
        if (depth != 1 || !inDirectory_)
            return;
        byDirectory[directoryId_] = std::move(list_);  // a later directory of the id replaces it
        skippedByDirectory[directoryId_] = std::move(skippedHere_);
        droppedByDirectory[directoryId_] = std::move(droppedHere_);
        list_ = zko::ArtifactList();
        skippedHere_.clear();
        droppedHere_.clear();
        inDirectory_ = false;
    }

private:
    // An element with neither attribute removes the digest that an earlier element of the location
    // left, so it is not applied to a different artifact. With one attribute missing or malformed
    // an entry is still stored, with valid false, which keeps a bad announcement apart from none
    // at all.
    void readDigest(const std::string& location, const char* const* attributes) {
        const char* size = nullptr;
        const char* sha256 = nullptr;
        for (const char* const* a = attributes; a[0] && a[1]; a += 2) {
            if (std::strcmp(a[0], "Size") == 0)
                size = a[1];
            else if (std::strcmp(a[0], "SHA256") == 0)
                sha256 = a[1];
        }
        if (!size && !sha256) {
            digests.erase(location);
            return;
        }
        zktrust::SizedDigest digest;
        char* end = nullptr;
        // strtoll takes leading blanks and a sign, so the first character has to be a digit. "123"
        // gives 123 with end at the terminator; "12x" gives 12 with end at the x, which fails the
        // test below; "-5" is not parsed, gives -1 and leaves end null.
        const long long value =
            size && *size >= '0' && *size <= '9' ? std::strtoll(size, &end, 10) : -1;
        digest.size = value;
        digest.valid = value >= 0 && end && *end == '\0' && sha256 &&
                       zktrust::parseSha256Hex(sha256, digest.sha256);
        digests[location] = digest;
    }

    void readPatch(const std::string& location, const char* const* attributes) {
        std::map<std::string, std::string> found;
        for (const char* const* a = attributes; a[0] && a[1]; a += 2) {
            for (const char* name : {"PatchBase", "PatchBaseSHA256", "PatchUrl", "PatchSize",
                                     "PatchSHA256", "FileSHA256"}) {
                if (std::strcmp(a[0], name) == 0)
                    found[name] = a[1];
            }
        }
        // Erased before the checks, so a later element of this location without a usable offer
        // does not keep the patch of the element it replaces.
        patches.erase(location);
        if (found.size() != 6)
            return;  // no offer, or an incomplete one: the whole archive is fetched
        PatchOffer offer;
        char* end = nullptr;
        const std::string& base = found["PatchBase"];
        // Unlike the size, a revision may be negative, so a sign passes here. An empty text would
        // also parse, as 0 with end at the terminator; the test of base.empty() below catches it.
        const long long revision = std::strtoll(base.c_str(), &end, 10);
        const std::string& size = found["PatchSize"];
        char* sizeEnd = nullptr;
        offer.patch.size = size.empty() || size[0] < '0' || size[0] > '9'
                               ? -1
                               : std::strtoll(size.c_str(), &sizeEnd, 10);
        offer.url = found["PatchUrl"];
        // The range test comes before the narrowing to int32_t: 4294967297 would otherwise turn
        // into revision 1. The url is held to the same path rule as a location, and one failed
        // test drops the whole offer.
        if (base.empty() || !end || *end != '\0' || revision < INT32_MIN || revision > INT32_MAX ||
            offer.patch.size < 0 || !sizeEnd || *sizeEnd != '\0' || !isSafeLocation(offer.url) ||
            !zktrust::parseSha256Hex(found["PatchBaseSHA256"], offer.baseSha256) ||
            !zktrust::parseSha256Hex(found["PatchSHA256"], offer.patch.sha256) ||
            !zktrust::parseSha256Hex(found["FileSHA256"], offer.fileSha256))
            return;
        offer.baseRevision = static_cast<int32_t>(revision);
        offer.patch.valid = true;
        patches[location] = offer;
    }

    static bool isSafeLocation(const std::string& location) {
        return zko::relativePathProblem(location) == nullptr;
    }

    bool inDirectory_ = false;
    std::string directoryId_;
    zko::ArtifactList list_;
    std::vector<std::string> skippedHere_;
    std::vector<std::string> droppedHere_;
};

}  // namespace

bool ArtifactCatalog::readArtifactList(const wxString& path) {
    // Read as it is parsed, without a document: memory for the artifacts only.
    ArtifactListReader reader;
    zko::XmlLimits limits;
    limits.maxFileBytes = kMaxArtifactListBytes;
    limits.maxElements = kMaxCenterElements;
    limits.maxAttributeBytes = kMaxCenterAttributeBytes;
    zko::XmlLimit broken = zko::XmlLimit::None;
    const std::string file = zko::toAnsi(path);
    if (!zko::readXmlFile(file, reader, limits, &broken)) {
        logBrokenLimit(file, broken, limits);
        return false;
    }
    for (const std::string& location : reader.skipped) {
        acceptArtifactLocation(location);  // logs why it was skipped
        // The reader skipped the location by this same test, so a reason is expected; the fallback
        // text keeps a null pointer out of the std::string.
        const char* problem = zko::relativePathProblem(location);
        skippedLocations[location] = problem ? problem : "unsafe";
    }
    for (auto& entry : reader.skippedByDirectory) {
        if (!entry.second.empty())
            skippedByDirectory[entry.first] = std::move(entry.second);
    }
    for (auto& entry : reader.droppedByDirectory) {
        for (const std::string& element : entry.second)
            zkservice::logReason("Skipped artifact element of directory \"",
                                 printableName(entry.first), "\" in ", printableName(file), ": ",
                                 element);
        if (!entry.second.empty())
            droppedByDirectory[entry.first] = std::move(entry.second);
    }
    artifactsByDirectory = std::move(reader.byDirectory);
    artifactsByLocation = std::move(reader.byLocation);
    digestsByLocation = std::move(reader.digests);
    patchesByLocation = std::move(reader.patches);
    return true;
}
