#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "zko/artifact.h"
#include "zko/component.h"

namespace zkpublish {

// Writes an XML document element by element, with the bytes the toolkit's writer gives for the
// same tree (wxXmlDocument::Save with an indentation step of 1, UTF-8), without building the tree
// or opening a character-set converter per document: the declaration line, one element per line
// indented by its depth, attributes in the order given, "/>" for an element without children,
// a newline at the end. Attribute values are escaped as the toolkit escapes them (& < > " and
// carriage return, tab and line feed as character references). A text that UTF-8 cannot encode
// (a lone surrogate, a code point above U+10FFFF) makes the document fail, as it makes the
// toolkit's writer fail.
class XmlWriter {
public:
    // `reserve`: the bytes the document is expected to take (it grows beyond them as needed).
    explicit XmlWriter(size_t reserve = 4096);
    // Starts an element as a child of the element open last (the root when none is).
    void open(const char* name);
    // An attribute of the element opened last, before any child of it. A std::string value is
    // UTF-8; bytes that are not are read as U+FFFD, as zko::toUnicode reads them.
    void attribute(const char* name, const std::string& value);
    void attribute(const char* name, const wxString& value);
    void attribute(const char* name, long long value);
    // Ends the element opened last.
    void close();
    // The document; false when a value could not be written.
    bool finish(std::string& out);

private:
    void escape(const char* text, size_t size);
    std::string out_;
    struct Open {
        const char* name;
        bool children;
    };
    std::vector<Open> open_;
    bool ok_ = true;
};

// An "Artifact" element with the attributes Artifact::createXMLNode gives it.
void writeArtifact(XmlWriter& xml, const zko::Artifact& artifact);
// The "Component" element Component::createXMLNode and saveToXMLNode make of `component`.
void writeComponent(XmlWriter& xml, const zko::Component& component);

}  // namespace zkpublish
