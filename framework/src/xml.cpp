#include "zko/xml.h"

#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include "zko/files.h"

namespace zko {

namespace {

bool readWholeFile(const std::string& path, size_t maxBytes, std::string& data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<unsigned long long>(st.st_size) <= maxBytes;
    if (ok) {
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < data.size()) {
            const ssize_t n = ::read(fd, &data[done], data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                data.resize(done);  // the file shrank meanwhile
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

struct ScanState {
    XML_Parser parser;
    unsigned depth = 0;
    unsigned maxDepth = 0;
    bool refused = false;
};

void XMLCALL onStart(void* data, const XML_Char*, const XML_Char**) {
    auto* state = static_cast<ScanState*>(data);
    if (++state->depth > state->maxDepth) {
        state->refused = true;
        XML_StopParser(state->parser, XML_FALSE);
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    --static_cast<ScanState*>(data)->depth;
}

void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* state = static_cast<ScanState*>(data);
    state->refused = true;
    XML_StopParser(state->parser, XML_FALSE);
}

// True when the text is well-formed XML within the depth limit and declares no entities.
bool prescan(const std::string& data, unsigned maxDepth) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    ScanState state;
    state.parser = parser;
    state.maxDepth = maxDepth;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetEntityDeclHandler(parser, onEntityDecl);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    bool ok = true;
    const size_t chunk = 1 << 20;
    size_t offset = 0;
    do {
        const size_t n = std::min(chunk, data.size() - offset);
        const bool last = offset + n == data.size();
        if (XML_Parse(parser, data.data() + offset, static_cast<int>(n), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        offset += n;
    } while (offset < data.size());
    ok = ok && !state.refused;
    XML_ParserFree(parser);
    return ok;
}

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

bool loadXmlDocument(wxXmlDocument& doc, const std::string& path, const XmlLimits& limits) {
    doc = wxXmlDocument();
    std::string data;
    if (!readWholeFile(path, limits.maxFileBytes, data))
        return false;
    if (data.empty() || !prescan(data, limits.maxDepth))
        return false;
    wxLogNull silence;
    wxMemoryInputStream input(data.data(), data.size());
    if (!doc.Load(input, wxT("UTF-8")) || !doc.GetRoot()) {
        doc = wxXmlDocument();
        return false;
    }
    return true;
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
}

}  // namespace zko
