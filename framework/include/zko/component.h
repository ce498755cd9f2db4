#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <wx/string.h>

#include "zko/artifact.h"
#include "zko/referenced.h"
#include "zko/version.h"

class wxXmlNode;

namespace zko {

// Enumerations of the component model. Release type, OS type and status are bit sets: bit 0 marks
// the values this build accepts, -1 means "not set" (all bits, so it passes every test).
enum ComponentType : int32_t {
    kTypeNotSet = -1,
    kTypeData = 0,         // "Data": files used in place
    kTypeApplication = 1,  // "Application": copied into the component store, may have an entry file
    kTypeLibrary = 2,      // "Library"
    kTypePlugin = 3,       // "Plugin"
};

enum ComponentReleaseType : int32_t {
    kReleaseNotSet = -1,  // "Any"
    kReleaseStable = 1,   // "Release" (accepted)
    kReleaseBeta = 2,     // "Beta"
    kReleaseDebug = 4,    // "Debug"
};

// Bit 0 is always the platform this build runs on; the other platforms take the other bits.
enum ComponentOSType : int32_t {
    kOSNotSet = -1,  // "Any"
    kOSThisPlatform = 1,
};

enum ComponentStatus : int32_t {
    kStatusNotSet = -1,
    kStatusNormal = 1,    // "Normal"
    kStatusDisabled = 2,  // "Disabled"
    kStatusObsolete = 4,  // "Obsolete"
};

// Null when `text` can be used as a single file name (not empty, no "/" or "\", not "." or "..",
// no control characters); otherwise a short reason, such as "contains a path separator".
const char* fileNameProblem(const std::string& text);
// Null when `text` is a relative path of something inside its destination (not empty, no leading
// separator, no drive letter on its first component other than "." or empty, no ".." component
// with either separator, not only "." and empty components, not ending in a "." component, no
// double quote, no control characters); otherwise a short reason.
const char* relativePathProblem(const std::string& text);
inline bool isSafeFileName(const std::string& text) {
    return fileNameProblem(text) == nullptr;
}
inline bool isSafeRelativePath(const std::string& text) {
    return relativePathProblem(text) == nullptr;
}

// A component description. XML form (see docs/formats.md):
//   <Component Type="Application" ID="core" Version="1.2.0.0" Name="Core" ReleaseType="Release"
//              OSType="Linux" Status="Normal" EntryFile="bin/zkapp">
//     <Artifact .../>                  an artifact given in full
//     <ArtifactRef Location="..."/>    an artifact of the artifact list, by location
//     <DirectoryRef ID="..."/>         every artifact of an artifact-list directory
//   </Component>
class Component : public SafeReferenced {
public:
    int32_t type = kTypeNotSet;
    std::string id;
    Version version;
    wxString name;
    int32_t releaseType = kReleaseNotSet;
    int32_t osType = kOSNotSet;
    int32_t status = kStatusNotSet;
    ArtifactList artifacts;
    std::string entryFile;
    // References not yet turned into artifacts by doArtifacts.
    std::vector<std::string> artifactRefs;   // locations
    std::vector<std::string> directoryRefs;  // artifact-list directory ids
    // The elements of the component's file that name an artifact but could not be read (an
    // Artifact or ArtifactRef without a Location, a DirectoryRef without an ID), described for a
    // log line: "the Artifact element at line 7 has no Location". Such a component lacks part of
    // what its file describes; which use it may still have is the reader's decision.
    std::vector<std::string> unreadElements;

    ~Component() override;

    // Virtual operations 2 to 6 (operation 1 is the destructor).
    virtual wxXmlNode* createXMLNode() const;           // an empty "Component" element, or null
    virtual bool saveToXMLNode(wxXmlNode* node) const;  // writes every field and artifact
    virtual bool loadFromXMLNode(const wxXmlNode* node);
    virtual ref_ptr<Component> newInstance() const;  // a new, empty component
    // Copies the source's data. deep false: shares the artifact objects; true: copies them too.
    virtual void copyFrom(const Component& source, bool deep);

    // Reads a ".component" file. Empty when the file cannot be read (see loadXmlDocument), has
    // another root, or lacks an ID or a Version that parses. Whether the ID and the artifact
    // locations are safe to use as paths is the caller's check. No dialog is shown.
    static ref_ptr<Component> fromXMLFile(const std::string& path);
    // The same with a size limit of its own: a larger file (or one that is not a regular file)
    // yields no component. The file is read once, its size checked as it is opened.
    static ref_ptr<Component> fromXMLFile(const std::string& path, size_t maxFileBytes);

    // Turns the component's references into artifacts: each ArtifactRef takes the artifact of
    // that location, each DirectoryRef every artifact of that directory, appended after the
    // artifacts given in full, skipping locations the list already holds. References that are
    // found are removed; the rest stay. Returns the number of references not found.
    static size_t doArtifacts(Component& component,
                              const std::map<std::string, ArtifactList>& byDirectory,
                              const std::map<std::string, ref_ptr<Artifact>>& byLocation);

    // The artifacts of this component that `installed` lacks (when includeMissing is true) or has
    // with a lower revision, matched by location, in this component's order.
    ArtifactList getNewerArtifacts(const Component& installed, bool includeMissing) const;

    // Full path of a file of this component: the resolved path of the artifact whose location is
    // fileName or ends in "/" + fileName; otherwise fileName in the directory of the first
    // artifact's resolved path; otherwise fileName below Registry::rootDirectory.
    std::string resolve(const std::string& fileName) const;

    // Names and values. The parsers accept names joined by "|"; unknown names give 0, empty
    // text gives -1.
    static int32_t getComponentType(const wxString& text);
    static int32_t getComponentReleaseType(const wxString& text);
    static int32_t getComponentOSType(const wxString& text);
    static int32_t getComponentStatus(const wxString& text);
    static wxString getComponentTypeName(int32_t value);
    static wxString getComponentReleaseTypeName(int32_t value);
    static wxString getComponentOSTypeName(int32_t value);
    static wxString getComponentStatusName(int32_t value);

    // Field-by-field equality, artifacts compared by value.
    bool equals(const Component& o) const;
};

using ComponentList = std::vector<ref_ptr<Component>>;

}  // namespace zko
