#include "metadata/artifact_catalog.h"

#include <cstring>
#include <utility>
#include <vector>

#include "metadata/entry_checks.h"
#include "zko/strings.h"
#include "zko/xml.h"

namespace {

// Collects the directories of an artifact list as it is parsed. Nothing reaches the catalog (and
// nothing is logged) before the whole file has been read without fault, as with a loaded document.
class ArtifactListReader : public zko::XmlElementHandler {
public:
    struct Directory {
        std::string id;
        zko::ArtifactList artifacts;  // every "Artifact" that has a location, in document order
    };
    std::vector<Directory> directories;

    bool startElement(unsigned depth, const char* name, const char* const* attributes) override {
        if (depth == 0)
            return std::strcmp(name, "ArtifactList") == 0;  // another root: nothing to read
        if (depth == 1) {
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
            directories.push_back({id, {}});
            inDirectory_ = true;
        } else if (depth == 2 && inDirectory_ && std::strcmp(name, "Artifact") == 0) {
            if (zko::ref_ptr<zko::Artifact> artifact = zko::Artifact::fromXMLAttributes(attributes))
                directories.back().artifacts.push_back(std::move(artifact));
        }
        return true;
    }

    void endElement(unsigned depth) override {
        if (depth == 1)
            inDirectory_ = false;
    }

private:
    bool inDirectory_ = false;
};

}  // namespace

void ArtifactCatalog::readArtifactList(const wxString& path) {
    // Read as it is parsed, without a document: memory for the artifacts only.
    ArtifactListReader reader;
    zko::XmlLimits limits;
    limits.maxFileBytes = kMaxArtifactListBytes;
    limits.maxElements = kMaxCenterElements;
    if (!zko::readXmlFile(zko::toAnsi(path), reader, limits))
        return;

    for (ArtifactListReader::Directory& dir : reader.directories) {
        zko::ArtifactList list;
        for (zko::ref_ptr<zko::Artifact>& artifact : dir.artifacts) {
            if (!acceptArtifactLocation(artifact->location))
                continue;
            artifactsByLocation[artifact->location] = artifact;
            list.push_back(std::move(artifact));
        }
        artifactsByDirectory[dir.id] = std::move(list);
    }
}
