/*
 * Builds an XML document as one growing string, with a stack of the elements still open in place
 * of a tree. A start tag stays unfinished until a first child or the end of the element settles
 * how it ends, so attributes have to come before children. String values are turned into UTF-8 and
 * escaped on the way in. A value that cannot be encoded does not stop the writing but clears a
 * flag, which is returned with the finished document. The functions at the bottom put components
 * and artifacts through this writer.
 */
#include "xml_writer.h"

#include <cstring>

#include "zko/strings.h"

namespace zkpublish {
namespace {

bool isAscii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Appends the UTF-8 form of `c`; false for what UTF-8 cannot encode.
bool appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // D800 to DFFF are halves of UTF-16 pairs and stand for no character. The range lies
        // within the three-byte forms, hence the test in this branch; U+20AC passes it and becomes
        // E2 82 AC.
        if (c >= 0xD800 && c <= 0xDFFF)
            return false;
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        return false;
    }
    return true;
}

}  // namespace

XmlWriter::XmlWriter(size_t reserve) {
    out_.reserve(reserve);
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
}

void XmlWriter::open(const char* name) {
    if (!open_.empty()) {
        Open& parent = open_.back();
        // The '>' of the parent's start tag was held back until now. It is written for the first
        // child, and `children` keeps later ones from writing it again.
        if (!parent.children)
            out_ += '>';
        parent.children = true;
        out_ += '\n';
        // The new element is not on the stack yet, so the size is its depth: a child of the root
        // gets 1 space.
        out_.append(open_.size(), ' ');
    }
    out_ += '<';
    out_ += name;
    // The name is kept as a pointer for the end tag, so the caller's string has to outlive the
    // element.
    open_.push_back({name, false});
}

void XmlWriter::escape(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        switch (c) {
            case '<':
                out_ += "&lt;";
                break;
            case '>':
                out_ += "&gt;";
                break;
            case '&':
                out_ += "&amp;";
                break;
            case '"':
                out_ += "&quot;";
                break;
            case '\r':
                out_ += "&#xD;";
                break;
            case '\t':
                out_ += "&#x9;";
                break;
            case '\n':
                out_ += "&#xA;";
                break;
            default:
                out_ += c;
        }
    }
}

void XmlWriter::attribute(const char* name, const std::string& value) {
    if (!isAscii(value)) {
        attribute(name, zko::toUnicode(value));
        return;
    }
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    escape(value.data(), value.size());
    out_ += '"';
}

void XmlWriter::attribute(const char* name, const wxString& value) {
    std::string utf8;
    utf8.reserve(value.length());
    const wchar_t* p = value.wc_str();
    const size_t n = value.length();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(p[i]);
        // Where wchar_t has 16 bits, a surrogate pair is joined first: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600. An unpaired half stays as it is, and appendUtf8 refuses it.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            const uint32_t low = static_cast<uint32_t>(p[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (!appendUtf8(utf8, c))
            ok_ = false;
    }
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    escape(utf8.data(), utf8.size());
    out_ += '"';
}

void XmlWriter::attribute(const char* name, long long value) {
    attribute(name, std::to_string(value));
}

void XmlWriter::close() {
    // Copied, not referenced, because pop_back destroys the entry. The stack must not be empty
    // here, so a close needs its matching open.
    const Open element = open_.back();
    open_.pop_back();
    if (!element.children) {
        out_ += "/>";
        return;
    }
    out_ += '\n';
    out_.append(open_.size(), ' ');
    out_ += "</";
    out_ += element.name;
    out_ += '>';
}

// Closes what is still open and hands the text over by a swap, which leaves the writer holding the
// former content of `out` and unfit for another document. `out` is filled even when the result is
// false.
bool XmlWriter::finish(std::string& out) {
    while (!open_.empty())
        close();
    out_ += '\n';
    out.swap(out_);
    return ok_;
}

// Leaves the element open; the caller has to close it, as writeComponent does.
void writeArtifact(XmlWriter& xml, const zko::Artifact& artifact) {
    xml.open("Artifact");
    xml.attribute("Revision", static_cast<long long>(artifact.revision));
    xml.attribute("Location", artifact.location);
    xml.attribute("Directory", artifact.directory);
    xml.attribute("Url", artifact.url);
    xml.attribute("RootFlag", std::string(artifact.rootFlag ? "1" : "0"));
    xml.attribute("Flags", static_cast<long long>(artifact.flags));
}

void writeComponent(XmlWriter& xml, const zko::Component& c) {
    xml.open("Component");
    // Fields that are empty or at their "not set" value are left out, whereas ID and Version are
    // written regardless.
    if (c.type != zko::kTypeNotSet)
        xml.attribute("Type", zko::Component::getComponentTypeName(c.type));
    xml.attribute("ID", c.id);
    xml.attribute("Version", c.version.toString());
    if (!c.name.empty())
        xml.attribute("Name", c.name);
    if (c.releaseType != zko::kReleaseNotSet)
        xml.attribute("ReleaseType", zko::Component::getComponentReleaseTypeName(c.releaseType));
    if (c.osType != zko::kOSNotSet)
        xml.attribute("OSType", zko::Component::getComponentOSTypeName(c.osType));
    if (c.status != zko::kStatusNotSet)
        xml.attribute("Status", zko::Component::getComponentStatusName(c.status));
    if (!c.entryFile.empty())
        xml.attribute("EntryFile", c.entryFile);
    for (const zko::ref_ptr<zko::Artifact>& artifact : c.artifacts) {
        if (artifact) {
            writeArtifact(xml, *artifact);
            xml.close();
        }
    }
    for (const std::string& location : c.artifactRefs) {
        xml.open("ArtifactRef");
        xml.attribute("Location", location);
        xml.close();
    }
    for (const std::string& directory : c.directoryRefs) {
        xml.open("DirectoryRef");
        xml.attribute("ID", directory);
        xml.close();
    }
    xml.close();
}

}  // namespace zkpublish
