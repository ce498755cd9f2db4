// The publisher's XML writer against the toolkit's document writer, which it stands in for: the
// same component or tree must give the same bytes. A text UTF-8 cannot encode is refused, where
// the toolkit's writer drops the rest of the element and reports success (a malformed document).

#include "xml_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/mstream.h>
#include <wx/xml/xml.h>

namespace {

using zkpublish::XmlWriter;

// What the toolkit writes for the tree under `root` (taken over), indentation step 1.
bool toolkitBytes(wxXmlNode* root, std::string& out) {
    wxXmlDocument doc;
    doc.SetRoot(root);
    wxMemoryOutputStream stream;
    if (!doc.Save(stream, 1))
        return false;
    out.assign(size_t(stream.GetSize()), '\0');
    stream.CopyTo(out.data(), out.size());
    return true;
}

wxString wide(const std::vector<wchar_t>& units) {
    return wxString(units.data(), units.size());
}

struct WideText {
    const char* label;
    wxString text;
    bool encodable;
};

// Texts for the wxString fields (the name, the url).
std::vector<WideText> wideTexts() {
    return {
        {"plain", wxT("Core"), true},
        {"empty", wxString(), true},
        {"escaped", wxT("a<b>c&d\"e'f\tg\nh\ri"), true},
        {"references as text", wxT("&amp; &#x9; ]]>"), true},
        {"controls and separators", wide({L'a', 0x7F, 0x85, 0x2028, 0xFFFE, 0xFFFF, L'b'}), true},
        {"non-ASCII", wxString::FromUTF8("Ünïcödé 目录"), true},
        {"beyond the BMP", wide({L'x', wchar_t(0x1F44B), wchar_t(0x10FFFF)}), true},
        {"lone high surrogate", wide({L'a', wchar_t(0xD800), L'b'}), false},
        {"lone low surrogate", wide({wchar_t(0xDFFF)}), false},
        {"above U+10FFFF", wide({wchar_t(0x110000)}), false},
    };
}

// Texts for the std::string fields (id, locations, directory, entry file), UTF-8 or not.
std::vector<std::pair<const char*, std::string>> narrowTexts() {
    return {
        {"plain", "bin/zkapp"},
        {"empty", ""},
        {"escaped", "a<b>c&d\"e'f\tg\nh\ri"},
        {"non-ASCII", "файл 👋.txt"},
        {"not UTF-8",
         "a\xff\xfe"
         "b\xc3"},
        {"encoded surrogate", "\xed\xa0\x80"},
        {"overlong", "\xc0\xaf"},
    };
}

zko::ref_ptr<zko::Artifact> artifact(const std::string& location, const wxString& url) {
    zko::ref_ptr<zko::Artifact> a(new zko::Artifact);
    a->revision = -7;
    a->location = location;
    a->directory = location;
    a->url = url;
    a->rootFlag = true;
    a->flags = 4;
    return a;
}

// encodable false: the writer must refuse the component.
void expectSameAsToolkit(const zko::Component& c, const std::string& label, bool encodable = true) {
    SCOPED_TRACE(label);
    XmlWriter xml;
    zkpublish::writeComponent(xml, c);
    std::string ours;
    const bool ok = xml.finish(ours);
    if (!encodable) {
        EXPECT_FALSE(ok) << ours;
        return;
    }
    EXPECT_TRUE(ok);
    wxXmlNode* node = c.createXMLNode();
    ASSERT_TRUE(c.saveToXMLNode(node));
    std::string expected;
    ASSERT_TRUE(toolkitBytes(node, expected));
    EXPECT_EQ(ours, expected);
}

TEST(XmlWriter, ComponentsAsTheToolkitWritesThemOrRefusesThem) {
    for (const WideText& t : wideTexts()) {
        const wxString& text = t.text;
        zko::Component c;
        c.type = zko::kTypeApplication;
        c.id = "core";
        c.name = text;
        c.releaseType = zko::kReleaseStable | zko::kReleaseBeta;
        c.osType = 1;
        c.status = 12345;
        c.entryFile = "bin/zkapp";
        c.artifacts.push_back(artifact("bin/zkapp", text));
        c.artifacts.push_back(nullptr);  // skipped by both
        c.artifactRefs = {"lib/a.so", "lib/b.so"};
        c.directoryRefs = {"plugins"};
        expectSameAsToolkit(c, std::string("wide: ") + t.label, t.encodable);
        // In one field alone, the url of an artifact given in full.
        zko::Component u;
        u.id = "u";
        u.artifacts.push_back(artifact("a", text));
        expectSameAsToolkit(u, std::string("url: ") + t.label, t.encodable);
    }
    for (const auto& [label, text] : narrowTexts()) {
        zko::Component c;
        c.id = text;
        c.entryFile = text;
        c.artifacts.push_back(artifact(text, wxT("!default")));
        c.artifactRefs = {text};
        c.directoryRefs = {text};
        expectSameAsToolkit(c, std::string("narrow: ") + label);
    }
    // No optional field, no child: one empty element.
    zko::Component bare;
    bare.id = "x";
    expectSameAsToolkit(bare, "bare");
}

// Depth, siblings with and without children, and an element whose children all close before
// its siblings start: the shape of the artifact list.
TEST(XmlWriter, NestedElementsAsTheToolkitIndentsThem) {
    auto* root = new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("ArtifactList"));
    XmlWriter xml;
    xml.open("ArtifactList");
    for (int d = 0; d < 3; ++d) {
        auto* dir = new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("AritifactDirectory"));
        dir->AddAttribute(wxT("ID"), wxString::Format(wxT("d%d"), d));
        xml.open("AritifactDirectory");
        xml.attribute("ID", "d" + std::to_string(d));
        for (int a = 0; a < d; ++a) {  // the first directory has no child
            auto* node = new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("Artifact"));
            node->AddAttribute(wxT("Size"), std::to_string(1000 * a));
            xml.open("Artifact");
            xml.attribute("Size", static_cast<long long>(1000 * a));
            if (a == 1) {
                node->AddChild(new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("Deep")));
                xml.open("Deep");
                xml.close();
            }
            xml.close();
            dir->AddChild(node);
        }
        xml.close();
        root->AddChild(dir);
    }
    std::string expected;
    ASSERT_TRUE(toolkitBytes(root, expected));
    std::string ours;
    ASSERT_TRUE(xml.finish(ours));
    EXPECT_EQ(ours, expected);
    EXPECT_NE(ours.find("\n  <Artifact Size=\"1000\">\n   <Deep/>\n  </Artifact>"),
              std::string::npos)
        << ours;
}

}  // namespace
