#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

#include "zko/referenced.h"

class wxXmlNode;

namespace zko {

// Artifact flag bits.
enum ArtifactFlags : int32_t {
    kArtifactInBaseDirectory = 2,  // unpacked into the installation's base directory
};

// One downloadable file of a component. XML form (attributes; see docs/formats.md):
//   <Artifact Revision="3" Location="bin/zkapp" Directory="components/0" Url="!default"
//             RootFlag="0" Flags="0" FileSHA256="..."/>
class Artifact : public SafeReferenced {
public:
    int32_t revision = 0;
    std::string location;   // relative path of the file inside its directory
    std::string directory;  // relative to the root selected by rootFlag; "" for the base directory
    wxString url;           // download URL or template ("!server", "!dir", "!location", "!default")
    bool rootFlag =
        false;          // false: below Registry::rootDirectory; true: below alternateRootDirectory
    int32_t flags = 0;  // ArtifactFlags
    // The SHA-256 of the file (64 lower-case hex digits) as it was put in place; "" when none was
    // recorded. Optional attribute "FileSHA256": readers that do not know it skip it.
    std::string fileSha256;

    // Ids of the components that use this artifact, in the order they were added, no duplicates.
    std::vector<std::string> components;

    // Reads an "Artifact" element. Returns null when the element has another name or lacks a
    // Location. Whether the location is a safe relative path is the caller's check.
    static ref_ptr<Artifact> fromXMLNode(const wxXmlNode* node);
    // The same for an "Artifact" element read with readXmlFile (zko/xml.h): its attributes as
    // the parser gives them (UTF-8 name, value, ..., null). The name is the caller's check.
    static ref_ptr<Artifact> fromXMLAttributes(const char* const* attributes);
    // A new "Artifact" element carrying every field (the caller owns it).
    wxXmlNode* createXMLNode() const;

    // Full local path of the artifact's file:
    //   root / directory / location, where root is Registry::rootDirectory, or
    //   Registry::alternateRootDirectory when rootFlag is set.
    std::string resolve() const;

    void addComponent(const std::string& componentId);
    void removeComponent(const std::string& componentId);

    // Compares the fields of the XML form; the record of using components is not compared.
    bool operator==(const Artifact& o) const;
    bool operator!=(const Artifact& o) const { return !(*this == o); }
};

using ArtifactList = std::vector<ref_ptr<Artifact>>;

}  // namespace zko
