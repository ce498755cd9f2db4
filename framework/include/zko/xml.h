#pragma once

#include <string>

class wxXmlDocument;

namespace zko {

// Limits applied to every XML document the system reads from disk.
struct XmlLimits {
    size_t maxFileBytes = 256u * 1024 * 1024;
    unsigned maxDepth = 64;
    // Elements of the whole document: bounds the memory of the loaded tree, which takes
    // several times the file's size.
    size_t maxElements = 4u * 1000 * 1000;
};

// Loads an XML document safely: rejects files over the size limit, documents nested deeper than
// the depth limit or with more elements than the element limit, DTDs with entity declarations and
// malformed XML. Never shows a dialog (the toolkit's error log is silenced around the load).
// Returns false and leaves `doc` empty on failure.
bool loadXmlDocument(wxXmlDocument& doc, const std::string& path,
                     const XmlLimits& limits = XmlLimits());

// Saves a document through a temporary file in the same directory that is renamed over `path`,
// so a failed save never leaves a half-written file under the final name. Indentation step
// `indent`. Returns false (and leaves any existing file in place) on failure.
bool saveXmlDocumentAtomically(const wxXmlDocument& doc, const std::string& path, int indent);

}  // namespace zko
