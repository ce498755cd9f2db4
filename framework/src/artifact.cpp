#include "zko/artifact.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <wx/xml/xml.h>

#include "attributes.h"
#include "zko/files.h"
#include "zko/registry.h"
#include "zko/strings.h"

namespace zko {

namespace detail {

bool parseInt32(const wxString& text, int32_t* value) {
    return parseInt32(toAnsi(text), value);
}

// Trims blanks, takes one optional sign, then accepts digits only, so "+5" and " 7 " pass while
// "", "-" and "1 2" fail. The output is written only on success; callers rely on that to keep
// their defaults.
bool parseInt32(const std::string& s, int32_t* value) {
    size_t i = 0;
    size_t end = s.size();
    while (i < end && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    while (end > i && (s[end - 1] == ' ' || s[end - 1] == '\t'))
        --end;
    bool negative = false;
    if (i < end && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == end)
        return false;
    int64_t v = 0;
    for (; i < end; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
        // Checked per digit so that a long run of digits cannot overflow the 64-bit sum. The limit
        // is one above the largest int32 because the sign is applied later: "-2147483648" must get
        // through here, while "2147483648" is turned down by the range test below.
        if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace detail

ref_ptr<Artifact> Artifact::fromXMLNode(const wxXmlNode* node) {
    if (!detail::isElement(node, "Artifact"))
        return nullptr;
    wxString text;
    if (!detail::attribute(node, "Location", &text) || text.empty())
        return nullptr;
    ref_ptr<Artifact> artifact(new Artifact);
    artifact->location = toAnsi(text);
    int32_t number = 0;
    if (detail::attribute(node, "Revision", &text) && detail::parseInt32(text, &number))
        artifact->revision = number;
    if (detail::attribute(node, "Directory", &text))
        artifact->directory = toAnsi(text);
    if (detail::attribute(node, "Url", &text))
        artifact->url = text;
    if (detail::attribute(node, "RootFlag", &text)) {
        text.Trim(true).Trim(false);
        artifact->rootFlag = text == wxT("1") || text == wxT("true");
    }
    number = 0;
    if (detail::attribute(node, "Flags", &text) && detail::parseInt32(text, &number))
        artifact->flags = number;
    if (detail::attribute(node, "FileSHA256", &text))
        artifact->fileSha256 = toAnsi(text);
    return artifact;
}

ref_ptr<Artifact> Artifact::fromXMLAttributes(const char* const* attributes) {
    const char* text = detail::findAttribute(attributes, "Location");
    if (!text || !*text)
        return nullptr;
    ref_ptr<Artifact> artifact(new Artifact);
    artifact->location = text;
    int32_t number = 0;
    if ((text = detail::findAttribute(attributes, "Revision")) &&
        detail::parseInt32(std::string(text), &number))
        artifact->revision = number;
    if ((text = detail::findAttribute(attributes, "Directory")))
        artifact->directory = text;
    if ((text = detail::findAttribute(attributes, "Url")))
        artifact->url = wxString::FromUTF8(text);
    if ((text = detail::findAttribute(attributes, "RootFlag"))) {
        if (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0) {
            artifact->rootFlag = true;
        } else if (std::strcmp(text, "0") != 0) {  // blanks around the value: as fromXMLNode
            wxString flag = wxString::FromUTF8(text);
            flag.Trim(true).Trim(false);
            artifact->rootFlag = flag == wxT("1") || flag == wxT("true");
        }
    }
    number = 0;
    if ((text = detail::findAttribute(attributes, "Flags")) &&
        detail::parseInt32(std::string(text), &number))
        artifact->flags = number;
    if ((text = detail::findAttribute(attributes, "FileSHA256")))
        artifact->fileSha256 = text;
    return artifact;
}

wxXmlNode* Artifact::createXMLNode() const {
    auto* node = new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("Artifact"));
    detail::setAttribute(node, "Revision", wxString::Format(wxT("%d"), static_cast<int>(revision)));
    detail::setAttribute(node, "Location", toUnicode(location));
    detail::setAttribute(node, "Directory", toUnicode(directory));
    detail::setAttribute(node, "Url", url);
    detail::setAttribute(node, "RootFlag", rootFlag ? wxT("1") : wxT("0"));
    detail::setAttribute(node, "Flags", wxString::Format(wxT("%d"), static_cast<int>(flags)));
    if (!fileSha256.empty())
        detail::setAttribute(node, "FileSHA256", toUnicode(fileSha256));
    return node;
}

// Joins root, directory and location, in that order. Separators are unified first, and
// composeFullFileName drops leading ones from the later parts, so a location of "/x" still lands
// below the root.
std::string Artifact::resolve() const {
    const Registry* registry = Registry::instance(false);
    const std::string& root = rootFlag ? registry->alternateRootDirectory : registry->rootDirectory;
    return composeFullFileName(composeFullFileName(root, convertFileNameToWindowsStyle(directory)),
                               convertFileNameToWindowsStyle(location));
}

// Keeps the ids unique and in order of first addition.
void Artifact::addComponent(const std::string& componentId) {
    if (std::find(components.begin(), components.end(), componentId) == components.end())
        components.push_back(componentId);
}

// Removes every match and closes the gaps; an id that is not listed changes nothing.
void Artifact::removeComponent(const std::string& componentId) {
    components.erase(std::remove(components.begin(), components.end(), componentId),
                     components.end());
}

bool Artifact::operator==(const Artifact& o) const {
    return revision == o.revision && location == o.location && directory == o.directory &&
           url == o.url && rootFlag == o.rootFlag && flags == o.flags && fileSha256 == o.fileSha256;
}

}  // namespace zko
