#pragma once

#include <string>

class wxXmlDocument;
class wxXmlNode;

namespace zko {

// Limits applied to every XML document the system reads from disk.
struct XmlLimits {
    size_t maxFileBytes = 256u * 1024 * 1024;
    unsigned maxDepth = 64;
    // Elements of the whole document: bounds the memory of the loaded tree, which takes
    // several times the file's size.
    size_t maxElements = 4u * 1000 * 1000;
    // Bytes of one attribute value: none longer by default.
    size_t maxAttributeBytes = static_cast<size_t>(-1);
};

// The limit of XmlLimits that made a reading fail, if one did.
enum class XmlLimit { None, FileBytes, Depth, Elements, AttributeBytes };

// Why a document could not be read, and where.
struct XmlError {
    XmlLimit limit = XmlLimit::None;  // the limit the document broke, if one
    // Where the parser stopped (both from 1), 0 when the text was not parsed at all.
    unsigned long line = 0;
    unsigned long column = 0;
    // What went wrong: "not well-formed XML (mismatched tag)", "nested deeper than the limit of
    // 64 elements", "cannot be opened (No such file or directory)", "is empty", ...
    std::string reason;

    // "line 3, column 14: <reason>", or the reason alone when no position is known.
    std::string text() const;
};

// Loads an XML document safely: rejects files over the size limit, documents nested deeper than
// the depth limit, with more elements than the element limit or an attribute value longer than
// the attribute limit, DTDs with entity declarations and
// malformed XML. Never shows a dialog (the toolkit's error log is silenced around the load).
// Returns false and leaves `doc` empty on failure, with the cause in `error` when given.
bool loadXmlDocument(wxXmlDocument& doc, const std::string& path,
                     const XmlLimits& limits = XmlLimits(), XmlError* error = nullptr);

// Receives the elements of a document read by readXmlFile, in document order. Names and values
// are UTF-8 as the parser gives them; character data, comments and processing instructions are
// not reported.
class XmlElementHandler {
public:
    virtual ~XmlElementHandler();
    // An element starts. depth: 0 for the root, 1 for its children, and so on. attributes: name,
    // value, name, value ... ending with a null name. Returning false stops the reading and makes
    // it fail.
    virtual bool startElement(unsigned depth, const char* name, const char* const* attributes) = 0;
    // The element started last at this depth ends.
    virtual void endElement(unsigned depth);

    // The line (from 1) of the element being reported, inside startElement; 0 elsewhere.
    unsigned long currentLine() const { return line_; }

private:
    friend class XmlElementPosition;
    unsigned long line_ = 0;
};

// Reads an XML document without building it: the same file, limits and refusals as
// loadXmlDocument, with every element handed to `handler` as it is parsed. Returns false when
// loadXmlDocument would fail on the same file, or when the handler stopped the reading. On false,
// the handler may have seen part of the document, and `broken` (when given) names the limit the
// document broke, or XmlLimit::None when it failed for another reason; `error` (when given) says
// why and where (a stop by the handler reads "refused by the reader").
bool readXmlFile(const std::string& path, XmlElementHandler& handler,
                 const XmlLimits& limits = XmlLimits(), XmlLimit* broken = nullptr,
                 XmlError* error = nullptr);

// Saves a document through a temporary file in the same directory that is renamed over `path`,
// so a failed save never leaves a half-written file under the final name. Indentation step
// `indent`. Returns false (and leaves any existing file in place) on failure.
bool saveXmlDocumentAtomically(const wxXmlDocument& doc, const std::string& path, int indent);

// Appends children to one element in constant time each, in the order given: the toolkit's
// AddChild walks all the children before it every time, which makes building a long list
// quadratic. Finds the element's last child once, when made; children added to the element
// other than through this object afterwards are not seen.
class XmlChildAppender {
public:
    explicit XmlChildAppender(wxXmlNode* parent);
    // Takes ownership of `child` (a node without parent or siblings) as the last child.
    void append(wxXmlNode* child);

private:
    wxXmlNode* parent_;
    wxXmlNode* last_;
};

}  // namespace zko
