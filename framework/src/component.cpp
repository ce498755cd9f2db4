#include "zko/component.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <wx/xml/xml.h>

#include "attributes.h"
#include "zko/files.h"
#include "zko/registry.h"
#include "zko/strings.h"
#include "zko/xml.h"

namespace zko {

namespace {

// One spelling and its value. Several spellings may share a value: "WIN32" and "Win32" are read
// like "Windows", but only "Windows" is written back.
struct Name {
    const char* text;
    int32_t value;
};

// The first entry of each value is the one the name functions write.
const Name kTypeNames[] = {
    {"NotSet", kTypeNotSet},           {"Any", kTypeNotSet},      {"Data", kTypeData},
    {"Application", kTypeApplication}, {"Library", kTypeLibrary}, {"Plugin", kTypePlugin},
};
const Name kReleaseNames[] = {
    {"Any", kReleaseNotSet},
    {"Release", kReleaseStable},
    {"Beta", kReleaseBeta},
    {"Debug", kReleaseDebug},
};
#ifdef _WIN32
// The bits of Windows and Linux trade places between the two tables. Names therefore mean the same
// on both platforms, but a plain number does not: "1" in a file is Windows here and Linux in the
// other table.
const Name kOSNames[] = {
    {"Any", kOSNotSet}, {"Windows", 1}, {"WIN32", 1}, {"Win32", 1}, {"Linux", 2}, {"MacOS", 4},
};
#else
const Name kOSNames[] = {
    {"Any", kOSNotSet}, {"Linux", 1}, {"Windows", 2}, {"WIN32", 2}, {"Win32", 2}, {"MacOS", 4},
};
#endif
const Name kStatusNames[] = {
    {"Any", kStatusNotSet},
    {"Normal", kStatusNormal},
    {"Disabled", kStatusDisabled},
    {"Obsolete", kStatusObsolete},
};

// Splits the text at "|" and ORs the parts together; each part is a name or a decimal number. With
// the table that has Linux as 1, "Linux | 8 | foo" gives 1 | 8 | 0 = 9. Blank text gives -1,
// whereas text made up only of unknown names gives 0.
template <size_t N>
int32_t parseNames(const wxString& text, const Name (&names)[N]) {
    wxString all = text;
    all.Trim(true).Trim(false);
    if (all.empty())
        return -1;
    int32_t value = 0;
    size_t start = 0;
    for (;;) {
        const size_t bar = all.find('|', start);
        // Without a further bar the token runs to the end of the text. An empty token, as in
        // "Linux||MacOS", matches no name, fails as a number and adds nothing.
        wxString token = all.substr(start, bar == wxString::npos ? wxString::npos : bar - start);
        token.Trim(true).Trim(false);
        int32_t tokenValue = 0;  // an unknown name adds nothing
        bool known = false;
        for (const Name& name : names) {
            if (token == wxString::FromAscii(name.text)) {
                tokenValue = name.value;
                known = true;
                break;
            }
        }
        if (!known && !detail::parseInt32(token, &tokenValue))
            tokenValue = 0;
        value |= tokenValue;
        if (bar == wxString::npos)
            break;
        start = bar + 1;
    }
    return value;
}

// Looks for the whole value, not for single bits. The first match wins, which is why the order of
// entries with equal values matters.
template <size_t N>
const char* exactName(int32_t value, const Name (&names)[N]) {
    for (const Name& name : names)
        if (name.value == value)
            return name.text;
    return nullptr;
}

wxString decimal(int32_t value) {
    return wxString::Format(wxT("%d"), static_cast<int>(value));
}

// Names of a bit set: -1 is "Any"; known bits are joined by "|"; a value with any other bit is
// written in decimal.
template <size_t N>
wxString bitSetName(int32_t value, const Name (&names)[N]) {
    if (value == -1)
        return wxT("Any");
    int32_t known = 0;
    // Entries of zero or below are left out; a -1 among them would mark every bit as known.
    for (const Name& name : names)
        if (name.value > 0)
            known |= name.value;
    // With known bits 1, 2 and 4, a value of 9 is written as "9" and not as one name plus a rest,
    // so parseNames reads the same number back. Negative values carry a bit that is not known and
    // end here too, which leaves only positive ones for the loop.
    if (value == 0 || (value & ~known) != 0)
        return decimal(value);
    wxString result;
    // Goes from the lowest bit upwards, so names appear in bit order and not in table order: 5
    // becomes the name of 1, a bar, then the name of 4.
    for (int32_t bit = 1; bit != 0 && bit <= value; bit <<= 1) {
        if ((value & bit) == 0)
            continue;
        if (!result.empty())
            result += wxT("|");
        // Every known bit needs a table entry of its own. A bit that occurred only inside a
        // combined value would make exactName return null here.
        result += wxString::FromAscii(exactName(bit, names));
    }
    return result;
}

// The value of a name as parseNames gives it; text that is exactly one of the names is looked up
// without the wide conversion.
template <size_t N>
int32_t parseNames(const char* text, const Name (&names)[N]) {
    for (const Name& name : names)
        if (std::strcmp(text, name.text) == 0)
            return name.value;
    // The explicit wxString picks the overload that splits and trims; passing the char pointer on
    // would call this function again.
    return parseNames(wxString::FromUTF8(text), names);
}

// How Component::unreadElements describes an element it could not read.
std::string unreadElement(const char* element, unsigned long line, const char* attribute) {
    return std::string("the ") + element + " element" +
           (line > 0 ? " at line " + std::to_string(line) : std::string()) + " has no " + attribute;
}

// Reads a component file element by element, by the rules of Component::loadFromXMLNode.
class ComponentFileReader : public XmlElementHandler {
public:
    // Holds a reference only, so the component must outlive the reader. The lists are appended to
    // and not cleared, which relies on being given a new Component.
    explicit ComponentFileReader(Component& component) : c_(component) {}

    bool startElement(unsigned depth, const char* name, const char* const* attributes) override {
        if (depth == 0)
            return readRoot(name, attributes);
        if (depth != 1)
            return true;
        if (std::strcmp(name, "Artifact") == 0) {
            if (ref_ptr<Artifact> artifact = Artifact::fromXMLAttributes(attributes))
                c_.artifacts.push_back(artifact);
            else
                unread(name, "Location");
        } else if (std::strcmp(name, "ArtifactRef") == 0) {
            const char* location = detail::findAttribute(attributes, "Location");
            if (location && *location)
                c_.artifactRefs.emplace_back(location);
            else
                unread(name, "Location");
        } else if (std::strcmp(name, "DirectoryRef") == 0) {
            const char* directory = detail::findAttribute(attributes, "ID");
            if (directory && *directory)
                c_.directoryRefs.emplace_back(directory);
            else
                unread(name, "ID");
        }
        return true;
    }

private:
    void unread(const char* element, const char* attribute) {
        c_.unreadElements.push_back(unreadElement(element, currentLine(), attribute));
    }

    // Checks the element name, ID and Version before it writes any field, and returns false if one
    // of them is unusable. The remaining attributes are optional.
    bool readRoot(const char* name, const char* const* attributes) {
        if (std::strcmp(name, "Component") != 0)
            return false;
        const char* id = detail::findAttribute(attributes, "ID");
        const char* versionText = detail::findAttribute(attributes, "Version");
        Version parsed;
        if (!id || !*id || !versionText || !parsed.fromString(versionText))
            return false;
        c_.id = id;
        c_.version = parsed;
        const char* text;
        // The assignment inside the condition fetches the attribute, and null selects the default.
        // An attribute that is present but blank is a different case: parseNames turns it into -1.
        c_.type = (text = detail::findAttribute(attributes, "Type")) ? parseNames(text, kTypeNames)
                                                                     : kTypeNotSet;
        c_.name = (text = detail::findAttribute(attributes, "Name")) ? wxString::FromUTF8(text)
                                                                     : wxString();
        c_.releaseType = (text = detail::findAttribute(attributes, "ReleaseType"))
                             ? parseNames(text, kReleaseNames)
                             : kReleaseNotSet;
        c_.osType = (text = detail::findAttribute(attributes, "OSType"))
                        ? parseNames(text, kOSNames)
                        : kOSNotSet;
        c_.status = (text = detail::findAttribute(attributes, "Status"))
                        ? parseNames(text, kStatusNames)
                        : kStatusNotSet;
        c_.entryFile = (text = detail::findAttribute(attributes, "EntryFile")) ? std::string(text)
                                                                               : std::string();
        return true;
    }

    Component& c_;
};

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 text, count as large values and
// not as negative ones below 0x20.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool containsControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

}  // namespace

// Returns null for an acceptable single file name, otherwise a phrase giving the reason. The
// phrase is a string literal, so the caller must not free it. Both kinds of slash are refused on
// every platform, and dots are refused only as the whole name: "..a" passes.
const char* fileNameProblem(const std::string& text) {
    if (text.empty())
        return "empty";
    if (text == "." || text == "..")
        return "is . or ..";
    if (text.find_first_of("/\\") != std::string::npos)
        return "contains a path separator";
    if (containsControl(text))
        return "contains a control character";
    return nullptr;
}

// Returns null for a path that stays below its destination by its text alone, otherwise a literal
// giving the reason. Nothing is looked up on disk. The checks on the whole text come first, then
// one pass looks at the components.
const char* relativePathProblem(const std::string& text) {
    if (text.empty())
        return "empty";
    if (containsControl(text))
        return "contains a control character";
    // Reading the first character relies on the test for empty text above.
    if (text[0] == '/' || text[0] == '\\')
        return "is an absolute path";
    if (text.find('"') != std::string::npos)
        return "contains a double quote";
    // Components with either separator; empty and "." components stand for nothing, so the
    // first other one is where a drive letter would be ("./C:x" is "C:x").
    bool named = false;
    bool lastDot = false;  // the last component that is not empty is "."
    size_t start = 0;
    for (;;) {
        const size_t end = text.find_first_of("/\\", start);
        const size_t len = (end == std::string::npos ? text.size() : end) - start;
        const bool dot = len == 1 && text[start] == '.';
        // Any ".." is refused, even one that would stay inside, such as "a/../b".
        if (len == 2 && text.compare(start, 2, "..") == 0)
            return "contains a .. component";
        // Tested before this component sets the named flag, so it applies up to and including the
        // first real component. "C:x" and "./C:x" are refused, while "a/C:x" gets past this test
        // because "a" has already set the flag.
        if (!named && len >= 2 && text[start + 1] == ':' &&
            ((text[start] >= 'A' && text[start] <= 'Z') ||
             (text[start] >= 'a' && text[start] <= 'z')))
            return "has a drive letter";
        if (len > 0 && !dot)
            named = true;
        // Empty components leave the flag alone, so trailing separators do not hide a final dot:
        // "a/./" is refused like "a/.", while "a/" passes.
        if (len > 0)
            lastDot = dot;
        if (end == std::string::npos) {
            // Reached by paths such as "." or ".//", which have no component besides dots and
            // empty ones.
            if (!named)
                return "names the destination itself";
            if (lastDot)
                return "ends in a . component";  // trailing separators aside
            break;
        }
        start = end + 1;
    }
    return nullptr;
}

Component::~Component() = default;

// Makes only the bare element, without a parent and owned by the caller; saveToXMLNode fills it.
wxXmlNode* Component::createXMLNode() const {
    return new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("Component"));
}

// Unset and empty values are left out, since loadFromXMLNode gives a missing attribute that same
// default. ID and Version are written in every case because loading fails without them. The node
// may have any element name, but a null or non-element node returns false untouched.
bool Component::saveToXMLNode(wxXmlNode* node) const {
    if (!node || node->GetType() != wxXML_ELEMENT_NODE)
        return false;
    if (type != kTypeNotSet)
        detail::setAttribute(node, "Type", getComponentTypeName(type));
    detail::setAttribute(node, "ID", toUnicode(id));
    detail::setAttribute(node, "Version", toUnicode(version.toString()));
    if (!name.empty())
        detail::setAttribute(node, "Name", name);
    if (releaseType != kReleaseNotSet)
        detail::setAttribute(node, "ReleaseType", getComponentReleaseTypeName(releaseType));
    if (osType != kOSNotSet)
        detail::setAttribute(node, "OSType", getComponentOSTypeName(osType));
    if (status != kStatusNotSet)
        detail::setAttribute(node, "Status", getComponentStatusName(status));
    if (!entryFile.empty())
        detail::setAttribute(node, "EntryFile", toUnicode(entryFile));

    // Children keep the order of the lists, after any the element already has.
    XmlChildAppender children(node);
    // Null entries have no XML form, so a list that holds some comes back shorter after a reload.
    for (const ref_ptr<Artifact>& artifact : artifacts)
        if (artifact)
            children.append(artifact->createXMLNode());
    for (const std::string& location : artifactRefs) {
        auto* ref = new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("ArtifactRef"));
        // A new node has no earlier attribute to replace, so the delete step of setAttribute is
        // not needed.
        ref->AddAttribute(wxT("Location"), toUnicode(location));
        children.append(ref);
    }
    for (const std::string& directory : directoryRefs) {
        auto* ref = new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("DirectoryRef"));
        ref->AddAttribute(wxT("ID"), toUnicode(directory));
        children.append(ref);
    }
    return true;
}

bool Component::loadFromXMLNode(const wxXmlNode* node) {
    if (!detail::isElement(node, "Component"))
        return false;
    wxString text;
    wxString idText;
    wxString versionText;
    Version parsed;
    if (!detail::attribute(node, "ID", &idText) || idText.empty())
        return false;
    if (!detail::attribute(node, "Version", &versionText) ||
        !parsed.fromString(toAnsi(versionText)))
        return false;

    id = toAnsi(idText);
    version = parsed;
    type = detail::attribute(node, "Type", &text) ? getComponentType(text) : kTypeNotSet;
    name = detail::attribute(node, "Name", &text) ? text : wxString();
    releaseType = detail::attribute(node, "ReleaseType", &text) ? getComponentReleaseType(text)
                                                                : kReleaseNotSet;
    osType = detail::attribute(node, "OSType", &text) ? getComponentOSType(text) : kOSNotSet;
    status = detail::attribute(node, "Status", &text) ? getComponentStatus(text) : kStatusNotSet;
    entryFile = detail::attribute(node, "EntryFile", &text) ? toAnsi(text) : std::string();
    artifacts.clear();
    artifactRefs.clear();
    directoryRefs.clear();
    unreadElements.clear();
    for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) {
        const unsigned long line = static_cast<unsigned long>(child->GetLineNumber());
        if (detail::isElement(child, "Artifact")) {
            if (ref_ptr<Artifact> artifact = Artifact::fromXMLNode(child))
                artifacts.push_back(artifact);
            else
                unreadElements.push_back(unreadElement("Artifact", line, "Location"));
        } else if (detail::isElement(child, "ArtifactRef")) {
            if (detail::attribute(child, "Location", &text) && !text.empty())
                artifactRefs.push_back(toAnsi(text));
            else
                unreadElements.push_back(unreadElement("ArtifactRef", line, "Location"));
        } else if (detail::isElement(child, "DirectoryRef")) {
            if (detail::attribute(child, "ID", &text) && !text.empty())
                directoryRefs.push_back(toAnsi(text));
            else
                unreadElements.push_back(unreadElement("DirectoryRef", line, "ID"));
        }
    }
    return true;
}

ref_ptr<Component> Component::newInstance() const {
    return ref_ptr<Component>(new Component);
}

void Component::copyFrom(const Component& source, bool deep) {
    if (&source == this)
        return;
    type = source.type;
    id = source.id;
    version = source.version;
    name = source.name;
    releaseType = source.releaseType;
    osType = source.osType;
    status = source.status;
    entryFile = source.entryFile;
    artifactRefs = source.artifactRefs;
    directoryRefs = source.directoryRefs;
    unreadElements = source.unreadElements;
    if (!deep) {
        artifacts = source.artifacts;
        return;
    }
    ArtifactList copies;
    copies.reserve(source.artifacts.size());
    for (const ref_ptr<Artifact>& artifact : source.artifacts) {
        if (!artifact)
            continue;
        ref_ptr<Artifact> copy(new Artifact);
        copy->revision = artifact->revision;
        copy->location = artifact->location;
        copy->directory = artifact->directory;
        copy->url = artifact->url;
        copy->rootFlag = artifact->rootFlag;
        copy->flags = artifact->flags;
        copy->components = artifact->components;
        copies.push_back(copy);
    }
    artifacts = std::move(copies);
}

// Uses the size limit that a default XmlLimits carries; the other limits are the same in both
// overloads.
ref_ptr<Component> Component::fromXMLFile(const std::string& path) {
    return fromXMLFile(path, XmlLimits().maxFileBytes);
}

ref_ptr<Component> Component::fromXMLFile(const std::string& path, size_t maxFileBytes) {
    // Read as it is parsed: no document is built. ComponentFileReader applies the rules of
    // loadFromXMLNode to the same elements and attributes.
    ref_ptr<Component> component(new Component);
    ComponentFileReader reader(*component);
    XmlLimits limits;
    limits.maxFileBytes = maxFileBytes;
    // The reader may have filled part of the component before the failure. Returning null drops
    // that object, so callers do not see a half-read one.
    if (!readXmlFile(path, reader, limits))
        return nullptr;
    return component;
}

// Resolves references into artifacts and returns how many could not be found. With refs "a" and
// "b" and a map that knows only "a", the list gains the artifact of "a", artifactRefs keeps "b"
// and the result is 1. The artifacts are shared with the maps, not copied.
size_t Component::doArtifacts(Component& component,
                              const std::map<std::string, ArtifactList>& byDirectory,
                              const std::map<std::string, ref_ptr<Artifact>>& byLocation) {
    // The locations the list holds, kept with it: one look-up per new artifact in place of a
    // walk through the whole list.
    std::unordered_set<std::string> held;
    held.reserve(component.artifacts.size() + component.artifactRefs.size());
    for (const ref_ptr<Artifact>& artifact : component.artifacts)
        if (artifact)
            held.insert(artifact->location);
    // Skips a location that the list already holds. The reference still counts as resolved: it is
    // neither kept nor added to the missing count.
    const auto add = [&](const std::string& location, const ref_ptr<Artifact>& artifact) {
        if (held.count(location))
            return;
        held.insert(artifact->location);
        component.artifacts.push_back(artifact);
    };
    size_t missing = 0;
    std::vector<std::string> leftLocations;
    for (const std::string& location : component.artifactRefs) {
        const auto it = byLocation.find(location);
        // A location mapped to null counts as missing, just like an absent one.
        if (it == byLocation.end() || !it->second) {
            leftLocations.push_back(location);
            ++missing;
            continue;
        }
        add(location, it->second);
    }
    std::vector<std::string> leftDirectories;
    for (const std::string& directory : component.directoryRefs) {
        const auto it = byDirectory.find(directory);
        // Only an absent key is missing; a directory with an empty list is resolved and adds
        // nothing.
        if (it == byDirectory.end()) {
            leftDirectories.push_back(directory);
            ++missing;
            continue;
        }
        for (const ref_ptr<Artifact>& artifact : it->second)
            if (artifact)
                add(artifact->location, artifact);
    }
    // Only unresolved references stay, in their old order, so a later call with fuller maps can go
    // on from here.
    component.artifactRefs = std::move(leftLocations);
    component.directoryRefs = std::move(leftDirectories);
    return missing;
}

// Returns this component's artifacts whose revision is above that of the installed one at the same
// location; equal revisions are left out. Artifacts with no installed match are added only when
// includeMissing is set. The result shares the objects and keeps their order.
ArtifactList Component::getNewerArtifacts(const Component& installed, bool includeMissing) const {
    ArtifactList result;
    // The first installed artifact of each location, found by hash: the walk stays linear in
    // both lists.
    std::unordered_map<std::string, const Artifact*> firstOfLocation;
    firstOfLocation.reserve(installed.artifacts.size());
    // emplace does not replace an existing key, which is what keeps the first of several artifacts
    // at one location. The map borrows raw pointers that the installed list keeps alive during the
    // call.
    for (const ref_ptr<Artifact>& other : installed.artifacts)
        if (other)
            firstOfLocation.emplace(other->location, other.get());
    for (const ref_ptr<Artifact>& artifact : artifacts) {
        if (!artifact)
            continue;
        auto found = firstOfLocation.find(artifact->location);
        const Artifact* match = found == firstOfLocation.end() ? nullptr : found->second;
        if (match ? match->revision < artifact->revision : includeMissing)
            result.push_back(artifact);
    }
    return result;
}

// Finds the path of a file in three steps: an artifact whose location is the name or ends in it,
// else the name beside the first artifact, else the name below the registry's root directory. The
// later steps build a path without checking that the file exists.
std::string Component::resolve(const std::string& fileName) const {
    for (const ref_ptr<Artifact>& artifact : artifacts) {
        if (!artifact)
            continue;
        const std::string& location = artifact->location;
        if (location == fileName)
            return artifact->resolve();
        if (location.size() > fileName.size()) {
            // The tail must start right after a separator. For "bin/app.dll" and "app.dll", at is
            // 11 - 7 = 4 and the character at 3 is the slash, so it matches; "bin/myapp.dll" has a
            // letter there and does not.
            const size_t at = location.size() - fileName.size();
            const char before = location[at - 1];
            if ((before == '/' || before == '\\') &&
                location.compare(at, std::string::npos, fileName) == 0)
                return artifact->resolve();
        }
    }
    // Returns on the first entry that is not null; the loop only serves to skip nulls.
    for (const ref_ptr<Artifact>& artifact : artifacts) {
        if (!artifact)
            continue;
        return composeFullFileName(getFilePath(artifact->resolve()), fileName);
    }
    return composeFullFileName(Registry::instance(false)->rootDirectory, fileName);
}

int32_t Component::getComponentType(const wxString& text) {
    return parseNames(text, kTypeNames);
}
int32_t Component::getComponentReleaseType(const wxString& text) {
    return parseNames(text, kReleaseNames);
}
int32_t Component::getComponentOSType(const wxString& text) {
    return parseNames(text, kOSNames);
}
int32_t Component::getComponentStatus(const wxString& text) {
    return parseNames(text, kStatusNames);
}

// A type is written as one value, not as a set of bits: a combination without a name of its own
// comes out in decimal, which parseNames reads back to the same number.
wxString Component::getComponentTypeName(int32_t value) {
    if (const char* text = exactName(value, kTypeNames))
        return wxString::FromAscii(text);
    return decimal(value);
}
wxString Component::getComponentReleaseTypeName(int32_t value) {
    return bitSetName(value, kReleaseNames);
}
wxString Component::getComponentOSTypeName(int32_t value) {
    return bitSetName(value, kOSNames);
}
wxString Component::getComponentStatusName(int32_t value) {
    return bitSetName(value, kStatusNames);
}

// Lists are compared in order, so the same artifacts in another order make the components differ.
// Artifacts are compared by content, and a null entry equals only another null at the same index.
bool Component::equals(const Component& o) const {
    if (type != o.type || id != o.id || version != o.version || name != o.name ||
        releaseType != o.releaseType || osType != o.osType || status != o.status ||
        entryFile != o.entryFile || artifactRefs != o.artifactRefs ||
        directoryRefs != o.directoryRefs || artifacts.size() != o.artifacts.size())
        return false;
    for (size_t i = 0; i < artifacts.size(); ++i) {
        const Artifact* a = artifacts[i].get();
        const Artifact* b = o.artifacts[i].get();
        if (!a || !b) {
            if (a != b)
                return false;
        } else if (*a != *b) {
            return false;
        }
    }
    return true;
}

}  // namespace zko
