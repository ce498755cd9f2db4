#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <wx/string.h>
#include <wx/xml/xml.h>

namespace zko::detail {

// A strict signed 32-bit decimal (blanks around it allowed). False for anything else.
bool parseInt32(const wxString& text, int32_t* value);
bool parseInt32(const std::string& text, int32_t* value);

// The value of the attribute `name` in an element's attribute list as the XML parser gives it
// (name, value, ..., null), or null when the element lacks it.
inline const char* findAttribute(const char* const* attributes, const char* name) {
    for (const char* const* a = attributes; a[0] && a[1]; a += 2)
        if (std::strcmp(a[0], name) == 0)
            return a[1];
    return nullptr;
}

// The attribute's value, or false when the element lacks it.
inline bool attribute(const wxXmlNode* node, const char* name, wxString* value) {
    return node->GetAttribute(wxString::FromAscii(name), value);
}

// Sets the attribute, replacing an earlier value of the same name.
inline void setAttribute(wxXmlNode* node, const char* name, const wxString& value) {
    const wxString key = wxString::FromAscii(name);
    node->DeleteAttribute(key);
    node->AddAttribute(key, value);
}

inline bool isElement(const wxXmlNode* node, const char* name) {
    return node && node->GetType() == wxXML_ELEMENT_NODE &&
           node->GetName() == wxString::FromAscii(name);
}

}  // namespace zko::detail
