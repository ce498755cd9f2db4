#include "zko/xml.h"

#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
// Every descriptor here is opened with O_CLOEXEC: on Windows also binary (not text mode).
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#define O_DIRECTORY 0
#else
#include <sys/random.h>
#endif

#include <algorithm>
#ifdef _WIN32
#include <random>
#endif
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include "zko/files.h"

namespace zko {

// Sets the line an XmlElementHandler reports through currentLine().
class XmlElementPosition {
public:
    static void set(XmlElementHandler& handler, unsigned long line) { handler.line_ = line; }
};

std::string XmlError::text() const {
    if (line == 0)
        return reason;
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

namespace {

// Reads the file whole; false with the cause in `reason` (and `tooLarge` set when the limit was
// the cause).
bool readWholeFile(const std::string& path, size_t maxBytes, std::string& data,
                   bool* tooLarge = nullptr, std::string* reason = nullptr) {
    std::string cause;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (reason)
            *reason = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        cause = std::string("cannot be read (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        ok = false;
        cause = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ok = false;
        cause = "is larger than the limit of " + std::to_string(maxBytes) + " bytes";
        if (tooLarge)
            *tooLarge = true;
    }
    if (ok) {
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < data.size()) {
            const ssize_t n = ::read(fd, &data[done], data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                if (!ok)
                    cause = std::string("cannot be read (") + std::strerror(errno) + ")";
                data.resize(done);  // the file shrank meanwhile
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (!ok && reason)
        *reason = cause;
    return ok;
}

// One parser per thread is kept between documents: creating and freeing one for each of many small
// files (a registry of component files) costs more than parsing them. XML_ParserReset returns a
// used parser to the state of a new one (handlers, user data and options cleared, a new hash
// salt at its next parse). A parser that has read a large document is freed instead, so that the
// memory its pools grew to is not kept.
constexpr size_t kMaxKeptParserInput = 1u << 20;

struct KeptParser {
    XML_Parser parser = nullptr;
    ~KeptParser() {
        if (parser)
            XML_ParserFree(parser);
    }
};

thread_local KeptParser t_keptParser;

// The secret of expat's hash tables, drawn once per thread from the kernel's random source and
// given to every parser of the thread; 0 (expat draws its own for each document) when the
// kernel gives none. Drawing it for each of many small documents is a system call each.
unsigned long threadHashSalt() {
    thread_local const unsigned long salt = [] {
        unsigned long value = 0;
#ifdef _WIN32
        // The system's random source (the C runtime's rand_s behind it).
        try {
            std::random_device source;
            value = (static_cast<unsigned long>(source()) << 16) ^ source();
        } catch (...) {
            value = 0;
        }
#else
        if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
            value = 0;
#endif
        return value;
    }();
    return salt;
}

XML_Parser takeParser() {
    XML_Parser parser = t_keptParser.parser;
    t_keptParser.parser = nullptr;
    if (parser && XML_ParserReset(parser, nullptr) != XML_TRUE) {
        XML_ParserFree(parser);
        parser = nullptr;
    }
    if (!parser)
        parser = XML_ParserCreate(nullptr);
    if (parser && threadHashSalt() != 0)
        XML_SetHashSalt(parser, threadHashSalt());
    return parser;
}

void keepParser(XML_Parser parser, size_t inputBytes) {
    if (inputBytes > kMaxKeptParserInput || t_keptParser.parser) {
        XML_ParserFree(parser);
        return;
    }
    t_keptParser.parser = parser;
}

// An expat parser with the refusals every document gets: entity declarations stop it, parameter
// entities are never parsed, and the depth and element limits are checked at each element start.
// The whole text is handed to expat in one piece: fed in small chunks, expat rescans an unfinished
// token (such as a long attribute) from its start for every chunk, which makes large values
// quadratic.
class LimitedParser {
public:
    explicit LimitedParser(const XmlLimits& limits)
        : maxDepth_(limits.maxDepth),
          maxElements_(limits.maxElements),
          maxAttributeBytes_(limits.maxAttributeBytes) {}
    LimitedParser(const LimitedParser&) = delete;
    LimitedParser& operator=(const LimitedParser&) = delete;
    ~LimitedParser() {
        if (parser_)
            XML_ParserFree(parser_);
    }

protected:
    // Creates the parser with the refusals set and this object as its user data; the caller adds
    // its handlers. False when expat cannot create one.
    bool create() {
        parser_ = takeParser();
        if (!parser_)
            return false;
        XML_SetUserData(parser_, this);
        XML_SetEntityDeclHandler(parser_, onEntityDecl);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        return true;
    }

    // Parses the whole text; true when it is well-formed and nothing was refused.
    bool run(const std::string& data) {
        bool ok = true;
        const size_t maxPiece = 1u << 30;
        size_t offset = 0;
        do {
            const size_t n = std::min(maxPiece, data.size() - offset);
            const bool last = offset + n == data.size();
            if (XML_Parse(parser_, data.data() + offset, static_cast<int>(n), last) !=
                XML_STATUS_OK) {
                ok = false;
                if (!refused_) {
                    notePosition();
                    reason_ = std::string("not well-formed XML (") +
                              XML_ErrorString(XML_GetErrorCode(parser_)) + ")";
                }
                break;
            }
            offset += n;
        } while (offset < data.size());
        keepParser(parser_, data.size());
        parser_ = nullptr;
        return ok && !refused_;
    }

    // Counts an element that starts with `open` elements around it; false (and the parser
    // stopped) when it breaks the depth or the element limit.
    bool admit(size_t open, const XML_Char** attributes) {
        if (open + 1 > maxDepth_ || ++elements_ > maxElements_) {
            broken_ = open + 1 > maxDepth_ ? XmlLimit::Depth : XmlLimit::Elements;
            refuse(broken_ == XmlLimit::Depth
                       ? "nested deeper than the limit of " + std::to_string(maxDepth_) +
                             " elements"
                       : "more elements than the limit of " + std::to_string(maxElements_));
            return false;
        }
        for (const XML_Char** a = attributes; a[0] && a[1]; a += 2) {
            if (std::strlen(a[1]) > maxAttributeBytes_) {
                broken_ = XmlLimit::AttributeBytes;
                refuse("an attribute longer than the limit of " +
                       std::to_string(maxAttributeBytes_) + " bytes");
                return false;
            }
        }
        return true;
    }

public:
    XmlLimit broken() const { return broken_; }
    // Why and where the text was refused, after run() returned false.
    XmlError error() const {
        XmlError error;
        error.limit = broken_;
        error.line = line_;
        error.column = column_;
        error.reason = reason_.empty() ? std::string("cannot be parsed") : reason_;
        return error;
    }

protected:
    // Stops the parser; `reason` says why (the first one counts).
    void refuse(const std::string& reason) {
        if (!refused_) {
            notePosition();
            reason_ = reason;
        }
        refused_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }

    void notePosition() {
        line_ = static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_));
        column_ = static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser_)) + 1;
    }

    XML_Parser parser_ = nullptr;
    bool refused_ = false;

private:
    static void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
        static_cast<LimitedParser*>(data)->refuse("an entity declaration (refused)");
    }

    unsigned long line_ = 0;
    unsigned long column_ = 0;
    std::string reason_;
    unsigned maxDepth_;
    size_t maxElements_;
    size_t maxAttributeBytes_;
    size_t elements_ = 0;
    XmlLimit broken_ = XmlLimit::None;
};

// Builds the document while it parses, with the limits checked on the way.
class TreeBuilder : private LimitedParser {
public:
    using LimitedParser::error;
    explicit TreeBuilder(const XmlLimits& limits) : LimitedParser(limits) {}
    ~TreeBuilder() { delete root_; }

    bool parse(const std::string& data, wxXmlDocument& doc) {
        if (!create())
            return false;
        XML_SetXmlDeclHandler(parser_, onXmlDecl);
        XML_SetElementHandler(parser_, onStart, onEnd);
        XML_SetCharacterDataHandler(parser_, onText);
        XML_SetCdataSectionHandler(parser_, onCdataStart, onCdataEnd);
        if (!run(data) || !root_)
            return false;
        doc.SetVersion(version_.empty() ? wxString(wxT("1.0")) : version_);
        doc.SetFileEncoding(wxT("UTF-8"));
        doc.SetRoot(root_);
        root_ = nullptr;
        return true;
    }

private:
    struct Open {
        wxXmlNode* node;
        wxXmlNode* lastChild;
    };

    static TreeBuilder* self(void* data) {
        return static_cast<TreeBuilder*>(static_cast<LimitedParser*>(data));
    }
    static wxString text(const XML_Char* s) { return wxString::FromUTF8(s); }

    void append(wxXmlNode* node) {
        Open& parent = open_.back();
        parent.node->InsertChildAfter(node, parent.lastChild);
        parent.lastChild = node;
    }

    // Pending character data becomes a text node unless it is only blanks.
    void flushText() {
        if (pending_.empty())
            return;
        if (!open_.empty() && pending_.find_first_not_of(" \t\r\n") != std::string::npos) {
            append(new wxXmlNode(wxXML_TEXT_NODE, wxT("text"),
                                 wxString::FromUTF8(pending_.data(), pending_.size())));
        }
        pending_.clear();
    }

    static void XMLCALL onXmlDecl(void* data, const XML_Char* version, const XML_Char*, int) {
        if (version)
            self(data)->version_ = text(version);
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        TreeBuilder* b = self(data);
        if (b->refused_ || !b->admit(b->open_.size(), attributes))
            return;
        b->flushText();
        auto* node = new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, text(name), wxString(), nullptr,
                                   nullptr, static_cast<int>(XML_GetCurrentLineNumber(b->parser_)));
        wxXmlAttribute* lastAttribute = nullptr;
        for (const XML_Char** a = attributes; a[0] && a[1]; a += 2) {
            auto* attribute = new wxXmlAttribute(text(a[0]), text(a[1]));
            if (lastAttribute)
                lastAttribute->SetNext(attribute);
            else
                node->SetAttributes(attribute);
            lastAttribute = attribute;
        }
        if (b->open_.empty())
            b->root_ = node;  // expat reports a second root as an error itself
        else
            b->append(node);
        b->open_.push_back({node, nullptr});
    }

    static void XMLCALL onEnd(void* data, const XML_Char*) {
        TreeBuilder* b = self(data);
        if (b->refused_ || b->open_.empty())
            return;
        b->flushText();
        b->open_.pop_back();
    }

    static void XMLCALL onText(void* data, const XML_Char* s, int len) {
        TreeBuilder* b = self(data);
        if (b->refused_)
            return;
        (b->inCdata_ ? b->cdata_ : b->pending_).append(s, static_cast<size_t>(len));
    }

    static void XMLCALL onCdataStart(void* data) {
        TreeBuilder* b = self(data);
        b->flushText();
        b->inCdata_ = true;
    }

    static void XMLCALL onCdataEnd(void* data) {
        TreeBuilder* b = self(data);
        b->inCdata_ = false;
        if (!b->open_.empty() && !b->refused_)
            b->append(new wxXmlNode(wxXML_CDATA_SECTION_NODE, wxT("cdata"),
                                    wxString::FromUTF8(b->cdata_.data(), b->cdata_.size())));
        b->cdata_.clear();
    }

    bool inCdata_ = false;
    wxXmlNode* root_ = nullptr;
    std::vector<Open> open_;
    std::string pending_;
    std::string cdata_;
    wxString version_;
};

// Hands each element to the handler as it is parsed; builds nothing.
class ElementReader : private LimitedParser {
public:
    using LimitedParser::broken;
    using LimitedParser::error;
    ElementReader(const XmlLimits& limits, XmlElementHandler& handler)
        : LimitedParser(limits), handler_(handler) {}

    bool parse(const std::string& data) {
        if (!create())
            return false;
        XML_SetElementHandler(parser_, onStart, onEnd);
        return run(data);
    }

private:
    static ElementReader* self(void* data) {
        return static_cast<ElementReader*>(static_cast<LimitedParser*>(data));
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        ElementReader* r = self(data);
        if (r->refused_ || !r->admit(r->open_, attributes))
            return;
        XmlElementPosition::set(r->handler_,
                                static_cast<unsigned long>(XML_GetCurrentLineNumber(r->parser_)));
        const bool taken = r->handler_.startElement(r->open_, name, attributes);
        XmlElementPosition::set(r->handler_, 0);
        if (!taken) {
            r->refuse("refused by the reader");
            return;
        }
        ++r->open_;
    }

    static void XMLCALL onEnd(void* data, const XML_Char*) {
        ElementReader* r = self(data);
        if (r->refused_ || r->open_ == 0)
            return;
        --r->open_;
        r->handler_.endElement(r->open_);
    }

    XmlElementHandler& handler_;
    unsigned open_ = 0;
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// Reads the file for the parser; false with the cause in `error`.
bool readForParsing(const std::string& path, size_t maxBytes, std::string& data, XmlError* error) {
    XmlError cause;
    bool tooLarge = false;
    if (!readWholeFile(path, maxBytes, data, &tooLarge, &cause.reason)) {
        if (tooLarge)
            cause.limit = XmlLimit::FileBytes;
    } else if (data.empty()) {
        cause.reason = "is empty";
    } else {
        return true;
    }
    if (error)
        *error = cause;
    return false;
}

}  // namespace

bool loadXmlDocument(wxXmlDocument& doc, const std::string& path, const XmlLimits& limits,
                     XmlError* error) {
    doc = wxXmlDocument();
    if (error)
        *error = XmlError();
    std::string data;
    if (!readForParsing(path, limits.maxFileBytes, data, error))
        return false;
    wxLogNull silence;
    TreeBuilder builder(limits);
    if (!builder.parse(data, doc)) {
        if (error)
            *error = builder.error();
        doc = wxXmlDocument();
        return false;
    }
    return true;
}

XmlElementHandler::~XmlElementHandler() = default;

void XmlElementHandler::endElement(unsigned) {}

bool readXmlFile(const std::string& path, XmlElementHandler& handler, const XmlLimits& limits,
                 XmlLimit* broken, XmlError* error) {
    if (broken)
        *broken = XmlLimit::None;
    if (error)
        *error = XmlError();
    std::string data;
    XmlError cause;
    if (!readForParsing(path, limits.maxFileBytes, data, &cause)) {
        if (broken)
            *broken = cause.limit;
        if (error)
            *error = cause;
        return false;
    }
    ElementReader reader(limits, handler);
    const bool read = reader.parse(data);
    if (!read) {
        if (broken)
            *broken = reader.broken();
        if (error)
            *error = reader.error();
    }
    return read;
}

bool saveXmlDocumentAtomically(const wxXmlDocument& doc, const std::string& path, int indent) {
    if (path.empty() || !doc.IsOk())
        return false;
    wxMemoryOutputStream output;
    {
        wxLogNull silence;
        if (!doc.Save(output, indent))
            return false;
    }
    std::string directory = getFilePath(path);
    if (directory.empty())
        directory = ".";
    const std::string base = path.substr(path.find_last_of("/\\") + 1);
    if (base.empty())
        return false;
    std::string tempPath = composeFullFileName(directory, "." + base + ".tmpXXXXXX");
    const int fd = ::mkstemp(&tempPath[0]);
    if (fd < 0)
        return false;

    mode_t mode = 0644;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    const size_t size = output.GetLength();
    std::string bytes(size, '\0');
    if (size > 0)
        output.CopyTo(&bytes[0], size);
#ifdef _WIN32
    // No modes here; the data is flushed with FlushFileBuffers, and the rename replaces the old
    // file in one step, written through (a directory needs no sync of its own).
    (void)mode;
    bool ok = writeAll(fd, bytes.data(), bytes.size()) &&
              ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::MoveFileExA(tempPath.c_str(), path.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok)
        ::unlink(tempPath.c_str());
    return ok;
#else
    bool ok =
        writeAll(fd, bytes.data(), bytes.size()) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tempPath.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return false;
    }
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);  // makes the rename itself durable; a failure here changes nothing
        ::close(dirFd);
    }
    return true;
#endif
}

XmlChildAppender::XmlChildAppender(wxXmlNode* parent) : parent_(parent), last_(nullptr) {
    for (last_ = parent->GetChildren(); last_ && last_->GetNext(); last_ = last_->GetNext()) {
    }
}

void XmlChildAppender::append(wxXmlNode* child) {
    parent_->InsertChildAfter(child, last_);
    last_ = child;
}

}  // namespace zko
