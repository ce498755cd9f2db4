/*
 * Runs the XML readers and the atomic save against real files in a temporary directory. Documents
 * go through the tree loader, the streaming reader and, in some tests, the component loader.
 * Refusals are checked for their limit, cause text and position, with limits probed at the last
 * accepted value and the first refused one. The HostileXml tests share a fixture that gives each
 * test its own directory and fails it if the toolkit logs anything. Within a test, some files are
 * written once and read again under other limits, so the order of those steps matters.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/xml/xml.h>

#include "test_support.h"
#include "zko/component.h"
#include "zko/xml.h"

namespace {

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    // Reserves the final size up front, because callers build strings of several megabytes from
    // pieces of a few bytes.
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Each of l1 to l9 refers ten times to the entity before it, so &l9; stands for 10^9 copies of
// "lol", about 3 GB of text from a document of under 1 KB.
std::string billionLaughs() {
    std::string dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE Component [\n<!ENTITY l0 \"lol\">\n";
    for (int i = 1; i <= 9; ++i)
        dtd += "<!ENTITY l" + std::to_string(i) + " \"" +
               repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">\n";
    return dtd + "]>\n<Component ID=\"a\" Version=\"1\" Name=\"&l9;\"/>\n";
}

// Takes every element; counts them.
class AcceptAll : public zko::XmlElementHandler {
public:
    bool startElement(unsigned, const char*, const char* const*) override {
        ++elements;
        return true;
    }
    size_t elements = 0;
};

// Whether the streaming reader takes the file; it must agree with loadXmlDocument.
bool readsWhole(const std::string& path, const zko::XmlLimits& limits = zko::XmlLimits()) {
    // Both readers get the same file and limits, and a disagreement fails the calling test with
    // the path in the message. The result returned is the streaming reader's.
    AcceptAll all;
    const bool read = zko::readXmlFile(path, all, limits);
    wxXmlDocument doc;
    EXPECT_EQ(read, zko::loadXmlDocument(doc, path, limits)) << path;
    return read;
}

// Members are destroyed in reverse order, so log_ puts the previous log target back before dir_
// removes the files. TearDown runs while both still exist.
class HostileXml : public ::testing::Test {
protected:
    // Every reader refuses the file, and the toolkit logs nothing while they do.
    void expectRejected(const std::string& what, const std::string& content) {
        // Each call overwrites the same file name, so a test can run many cases in one directory.
        const std::string path = dir_.write("hostile.xml", content);
        wxXmlDocument doc;
        EXPECT_FALSE(zko::loadXmlDocument(doc, path)) << what;
        // A failed load must also leave no partial tree behind, since a caller could otherwise go
        // on with half a document.
        EXPECT_FALSE(doc.GetRoot()) << what;
        EXPECT_FALSE(zko::Component::fromXMLFile(path)) << what;
        AcceptAll all;
        EXPECT_FALSE(zko::readXmlFile(path, all)) << what;
    }

    void TearDown() override {
        // The streamed text is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(log_.messages().empty())
            << "toolkit log message: " << log_.messages().front().ToStdString();
    }

    zkt::TempDir dir_;
    zkt::RecordingLog log_;
};

TEST_F(HostileXml, MalformedAndDangerousDocumentsAreRefused) {
    expectRejected("truncated", "<Component ID=\"a\" Version=\"1\"><Artifact Location=\"x\"");
    expectRejected("unclosed root", "<Component ID=\"a\" Version=\"1\">");
    expectRejected("two roots", "<Component ID=\"a\" Version=\"1\"/><Component/>");
    expectRejected("bad encoding", "<?xml version=\"1.0\" encoding=\"no-such\"?><Component/>");
    expectRejected("undefined entity", "<Component ID=\"&nope;\" Version=\"1\"/>");
    expectRejected("empty", "");
    // The length is passed explicitly because the text starts with a NUL byte; built from the
    // pointer alone, the string would be empty and would repeat the case above.
    expectRejected("binary", std::string("\0\x01\x02\xff", 4));
    // Every tag is closed, so the text is well-formed and it takes a limit, not a syntax error, to
    // refuse it.
    expectRejected("nesting 100000 deep", repeat("<Component ID=\"a\" Version=\"1\">", 100000) +
                                              repeat("</Component>", 100000));
    // The parser is stopped at the first entity declaration, l0, so the nested references are
    // never expanded.
    expectRejected("billion laughs", billionLaughs());
    // A harmless entity is refused as well: the rule is on the declaration, not on the size of
    // what it expands to.
    expectRejected("one small entity",
                   "<!DOCTYPE Component [<!ENTITY e \"x\">]><Component ID=\"&e;\" Version=\"1\"/>");
    expectRejected("external entity",
                   "<!DOCTYPE Component [<!ENTITY e SYSTEM \"/etc/passwd\">]>"
                   "<Component ID=\"&e;\" Version=\"1\"/>");
    // Nothing refers to %p; declaring it is enough for the refusal.
    expectRejected("parameter entity",
                   "<!DOCTYPE Component [<!ENTITY % p \"x\">]><Component ID=\"a\" Version=\"1\"/>");
}

TEST_F(HostileXml, WrongRootLoadsButIsNoComponent) {
    // The loader checks form and limits but not the name of the root, so rejecting a foreign root
    // is left to the component reader.
    const std::string path = dir_.write("root.xml",
                                        "<Registry><Component ID=\"a\" Version=\"1\"/>"
                                        "</Registry>");
    wxXmlDocument doc;
    EXPECT_TRUE(zko::loadXmlDocument(doc, path));
    EXPECT_FALSE(zko::Component::fromXMLFile(path));
}

TEST_F(HostileXml, MissingFilesAndDirectoriesAreRefused) {
    wxXmlDocument doc;
    EXPECT_FALSE(zko::loadXmlDocument(doc, dir_.file("missing.xml")));
    // A directory can be opened read-only on POSIX systems, so it is the file type check after the
    // open that refuses it, not the open itself.
    EXPECT_FALSE(zko::loadXmlDocument(doc, dir_.path()));
    EXPECT_FALSE(zko::loadXmlDocument(doc, ""));
}

TEST_F(HostileXml, StreamingReaderHasTheSameLimits) {
    zko::XmlLimits limits;
    limits.maxDepth = 3;
    // Depth counts the element itself: c starts with two elements open and makes 3, which fits,
    // while d in the next document makes 4.
    EXPECT_TRUE(readsWhole(dir_.write("d3.xml", "<a><b><c/></b></a>"), limits));
    EXPECT_FALSE(readsWhole(dir_.write("d4.xml", "<a><b><c><d/></c></b></a>"), limits));
    // One root plus 100 pairs of b and c makes 201 elements, none deeper than 3. A limit of 201
    // therefore passes, and 200 is broken by the very last c.
    const std::string wide = dir_.write("wide.xml", "<a>" + repeat("<b><c/></b>", 100) + "</a>");
    EXPECT_TRUE(readsWhole(wide, limits));
    limits.maxElements = 201;
    EXPECT_TRUE(readsWhole(wide, limits));
    limits.maxElements = 200;
    EXPECT_FALSE(readsWhole(wide, limits));
    // Each refusal names its limit.
    const struct {
        const char* name;
        std::string content;
        // None is expected when the reading fails without breaking a limit, as with malformed
        // text.
        zko::XmlLimit broken;
    } refusals[] = {
        {"deep", "<a><b><c><d/></c></b></a>", zko::XmlLimit::Depth},
        {"many", "<a><b/><b/><b/><b/></a>", zko::XmlLimit::Elements},
        {"long", "<a b=\"1234\"/>", zko::XmlLimit::AttributeBytes},
        {"large", "<a b=\"1\"/>" + std::string(40, ' '), zko::XmlLimit::FileBytes},
        {"malformed", "<a>", zko::XmlLimit::None},
    };
    // The values are chosen so that a refused document breaks one limit at most. "deep" has
    // exactly 4 elements and 25 bytes, so only its depth is over; "many" has 5 elements at depth
    // 2; "large" is 50 bytes long with a one-byte attribute value.
    zko::XmlLimits small;
    small.maxDepth = 3;
    small.maxElements = 4;
    small.maxAttributeBytes = 3;
    small.maxFileBytes = 32;
    // Sits exactly on the attribute limit with a value of 3 bytes, which shows that a limit is the
    // largest value still accepted.
    EXPECT_TRUE(readsWhole(dir_.write("fits.xml", "<a b=\"123\"><c d=\"1\"/></a>"), small));
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string path = dir_.write(std::string(r.name) + ".xml", r.content);
        EXPECT_FALSE(readsWhole(path, small));
        AcceptAll all;
        zko::XmlLimit broken = zko::XmlLimit::None;
        EXPECT_FALSE(zko::readXmlFile(path, all, small, &broken));
        EXPECT_EQ(broken, r.broken);
    }

    limits = zko::XmlLimits();
    limits.maxFileBytes = 8;
    // The text is 9 bytes with its trailing blank. The size check comes before parsing and counts
    // that blank, although it means nothing to the document.
    EXPECT_FALSE(readsWhole(dir_.write("nine.xml", "<a>b</a> "), limits));
    limits.maxFileBytes = 9;
    EXPECT_TRUE(readsWhole(dir_.file("nine.xml"), limits));
    EXPECT_FALSE(readsWhole(dir_.file("missing.xml")));
    EXPECT_FALSE(readsWhole(dir_.path()));

    // A handler that says no ends the reading as a failure.
    class RefuseSecond : public zko::XmlElementHandler {
    public:
        bool startElement(unsigned depth, const char*, const char* const*) override {
            // The depth is the number of elements already open, so the root a gets 0 and is taken,
            // and the first b gets 1 and is refused.
            return depth == 0;
        }
    } refuse;
    EXPECT_FALSE(zko::readXmlFile(wide, refuse));
}

// A refused document says why and where, the same from both readers: the position is the
// parser's (line and column from 1), so the author can find the fault.
TEST_F(HostileXml, EachRefusalNamesItsCauseAndPosition) {
    zko::XmlLimits small;
    small.maxDepth = 3;
    small.maxFileBytes = 64;
    const struct {
        const char* name;
        std::string content;
        std::string text;  // XmlError::text()
    } cases[] = {
        {"mismatched", "<a>\n  <b>\n  </c>\n</a>",
         "line 3, column 5: not well-formed XML (mismatched tag)"},
        {"unclosed", "<a>\n<b x=\"1\"", "line 2, column 1: not well-formed XML (unclosed token)"},
        {"bad token", "<a>\n\n <b <c/></a>",
         "line 3, column 5: not well-formed XML (not well-formed (invalid token))"},
        {"no root end", "<a>", "line 1, column 4: not well-formed XML (no element found)"},
        {"deep", "<a><b>\n<c><d/></c></b></a>",
         "line 2, column 4: nested deeper than the limit of 3 elements"},
        {"entity", "<!DOCTYPE a [<!ENTITY e \"x\">]><a/>",
         "line 1, column 25: an entity declaration (refused)"},
        {"large", std::string(65, ' '), "is larger than the limit of 64 bytes"},
        {"empty", "", "is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.write(std::string(c.name) + ".xml", c.content);
        wxXmlDocument doc;
        zko::XmlError loaded;
        EXPECT_FALSE(zko::loadXmlDocument(doc, path, small, &loaded));
        EXPECT_EQ(loaded.text(), c.text);
        AcceptAll all;
        zko::XmlError read;
        EXPECT_FALSE(zko::readXmlFile(path, all, small, nullptr, &read));
        EXPECT_EQ(read.text(), c.text);
    }
    zko::XmlError missing;
    wxXmlDocument doc;
    EXPECT_FALSE(zko::loadXmlDocument(doc, dir_.file("missing.xml"), small, &missing));
    EXPECT_EQ(missing.text(), "cannot be opened (No such file or directory)");
    EXPECT_FALSE(zko::loadXmlDocument(doc, dir_.path(), small, &missing));
    EXPECT_EQ(missing.text(), "is a directory");
    // A document that loads leaves no error behind.
    EXPECT_TRUE(zko::loadXmlDocument(doc, dir_.write("fine.xml", "<a/>"), small, &missing));
    // The variable still held "is a directory" from the call before, so an empty text shows that
    // the loader resets the error on success too.
    EXPECT_EQ(missing.text(), "");

    // The handler learns the line of each element.
    class Lines : public zko::XmlElementHandler {
    public:
        bool startElement(unsigned, const char*, const char* const*) override {
            // The line is set only while startElement runs and goes back to 0 afterwards, so a
            // handler that needs it later must store it here.
            lines.push_back(currentLine());
            return true;
        }
        std::vector<unsigned long> lines;
    } lines;
    EXPECT_TRUE(zko::readXmlFile(dir_.write("lines.xml", "<a>\n<b/>\n\n  <c/></a>"), lines));
    EXPECT_EQ(lines.lines, (std::vector<unsigned long>{1, 2, 4}));
    EXPECT_EQ(lines.currentLine(), 0u);
}

// Parsers are reused between documents; nothing of one document may reach the next.
TEST_F(HostileXml, EachDocumentIsReadAfresh) {
    // Expat reports a default from an ATTLIST as if the element carried the attribute. If the DTD
    // survived in a reused parser, the plain document below would gain this Name. The DTD declares
    // no entity, so it is accepted.
    const std::string withDefault =
        dir_.write("dtd.component",
                   "<!DOCTYPE Component [<!ATTLIST Component Name CDATA \"from the DTD\">]>"
                   "<Component ID=\"d\" Version=\"1\"/>");
    const std::string plain = dir_.write("plain.component", "<Component ID=\"p\" Version=\"1\"/>");
    const std::string refused =
        dir_.write("refused.component",
                   "<!DOCTYPE Component [<!ENTITY e \"x\">]><Component ID=\"&e;\" Version=\"1\"/>");
    // The second round starts with a parser that has already read other documents, so the DTD case
    // is also tried on a used one.
    for (int round = 0; round < 2; ++round) {
        const zko::ref_ptr<zko::Component> d = zko::Component::fromXMLFile(withDefault);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->name, wxT("from the DTD"));
        const zko::ref_ptr<zko::Component> p = zko::Component::fromXMLFile(plain);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->name.empty());
        EXPECT_FALSE(zko::Component::fromXMLFile(refused));
        // Follows a refused document on purpose: a parser stopped midway may be kept for reuse
        // too, and must be reset before it can read again.
        EXPECT_TRUE(zko::Component::fromXMLFile(plain));
        wxXmlDocument doc;
        ASSERT_TRUE(zko::loadXmlDocument(doc, plain));
        EXPECT_FALSE(doc.GetRoot()->HasAttribute(wxT("Name")));
    }
}

TEST_F(HostileXml, DepthAndSizeLimits) {
    zko::XmlLimits limits;
    limits.maxDepth = 3;
    wxXmlDocument doc;
    EXPECT_TRUE(zko::loadXmlDocument(doc, dir_.write("d3.xml", "<a><b><c/></b></a>"), limits));
    EXPECT_FALSE(
        zko::loadXmlDocument(doc, dir_.write("d4.xml", "<a><b><c><d/></c></b></a>"), limits));
    // Breadth does not add depth.
    EXPECT_TRUE(zko::loadXmlDocument(
        doc, dir_.write("wide.xml", "<a>" + repeat("<b><c/></b>", 100) + "</a>"), limits));

    // The element limit counts every element of the document, the root included.
    limits.maxElements = 201;
    EXPECT_TRUE(zko::loadXmlDocument(doc, dir_.file("wide.xml"), limits));
    limits.maxElements = 200;
    EXPECT_FALSE(zko::loadXmlDocument(doc, dir_.file("wide.xml"), limits));

    const std::string content = "<Component ID=\"a\" Version=\"1\"/>";
    const std::string path = dir_.write("size.xml", content);
    limits = zko::XmlLimits();
    limits.maxFileBytes = content.size();
    EXPECT_TRUE(zko::loadXmlDocument(doc, path, limits));
    // The document still holds the root from the successful load just above, so the missing root
    // checked below proves that the failed load cleared it.
    limits.maxFileBytes = content.size() - 1;
    EXPECT_FALSE(zko::loadXmlDocument(doc, path, limits));
    EXPECT_FALSE(doc.GetRoot());  // a failed load leaves the document empty
}

TEST_F(HostileXml, LargeButWellFormedDocumentsLoad) {
    // A 10 MB attribute.
    const std::string name(10 * 1024 * 1024, 'n');
    const std::string big =
        dir_.write("big.component", "<Component ID=\"a\" Version=\"1\" Name=\"" + name + "\"/>");
    const zko::ref_ptr<zko::Component> c = zko::Component::fromXMLFile(big);
    ASSERT_TRUE(c);
    // The value is plain ASCII, so its length in characters equals its size in bytes.
    EXPECT_EQ(c->name.length(), name.size());

    // A million elements.
    const std::string many =
        dir_.write("many.component",
                   "<Component ID=\"a\" Version=\"1\">" + repeat("<X/>", 1000000) + "</Component>");
    const zko::ref_ptr<zko::Component> m = zko::Component::fromXMLFile(many);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->artifacts.empty());
}

TEST_F(HostileXml, LoadedTreeKeepsElementsAttributesAndText) {
    const std::string path = dir_.write(
        "tree.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- note -->\n"
        "<R a=\"1\" b=\"&lt;&amp;&quot;\xc3\xa9\">\n  <C1>t&amp;x<![CDATA[<raw>]]></C1>\n"
        "  <C2/>\n  <C3>  </C3><?pi data?></R>");
    wxXmlDocument doc;
    ASSERT_TRUE(zko::loadXmlDocument(doc, path));
    const wxXmlNode* root = doc.GetRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetName(), wxString("R"));
    const wxXmlAttribute* a = root->GetAttributes();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetName(), wxString("a"));
    ASSERT_TRUE(a->GetNext());
    EXPECT_EQ(a->GetNext()->GetValue(), wxString(L"<&\"\u00e9"));
    // The processing instruction yields no node, as the tree builder sets no handler for it, so
    // only the three elements remain under the root.
    std::vector<wxString> names;
    for (const wxXmlNode* child = root->GetChildren(); child; child = child->GetNext()) {
        EXPECT_EQ(child->GetType(), wxXML_ELEMENT_NODE);  // blank text is dropped
        EXPECT_EQ(child->GetParent(), root);
        names.push_back(child->GetName());
    }
    EXPECT_EQ(names, (std::vector<wxString>{"C1", "C2", "C3"}));
    const wxXmlNode* c1 = root->GetChildren();
    ASSERT_TRUE(c1->GetChildren());
    EXPECT_EQ(c1->GetChildren()->GetType(), wxXML_TEXT_NODE);
    // The parser may deliver "t", "&" and "x" separately; the builder collects them and makes one
    // text node when the CDATA section starts. GetNodeContent returns the first text or CDATA
    // child only, so "<raw>" is not part of it.
    EXPECT_EQ(c1->GetNodeContent(), wxString("t&x"));
    ASSERT_TRUE(c1->GetChildren()->GetNext());
    EXPECT_EQ(c1->GetChildren()->GetNext()->GetType(), wxXML_CDATA_SECTION_NODE);
    EXPECT_EQ(c1->GetChildren()->GetNext()->GetContent(), wxString("<raw>"));
}

TEST(SaveXml, ReplacesTheTargetThroughATemporaryFile) {
    zkt::TempDir dir;
    const std::string path = dir.write("doc.xml", "old");
    wxXmlDocument doc;
    doc.SetRoot(new wxXmlNode(wxXML_ELEMENT_NODE, wxT("Component")));
    doc.GetRoot()->AddAttribute(wxT("ID"), wxString(L"\u00e9"));
    ASSERT_TRUE(zko::saveXmlDocumentAtomically(doc, path, 1));
    wxXmlDocument back;
    ASSERT_TRUE(zko::loadXmlDocument(back, path));
    EXPECT_EQ(back.GetRoot()->GetAttribute(wxT("ID")), wxString(L"\u00e9"));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // mkstemp creates its file with mode 0600, so 0644 here shows that the save gave the new file
    // the mode of the one it replaced.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A document without a root is not saved, and the file stays as it was.
    const std::string before = zkt::readFile(path);
    // The save returns before it creates a temporary file when the document has no root.
    EXPECT_FALSE(zko::saveXmlDocumentAtomically(wxXmlDocument(), path, 1));
    EXPECT_EQ(zkt::readFile(path), before);

    // A directory in the way: the rename fails and no temporary file is left behind.
    ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("taken/inner").c_str(), 0755), 0);
    EXPECT_FALSE(zko::saveXmlDocumentAtomically(doc, dir.file("taken"), 1));
    // The iterator does not descend, so "inner" is not counted, but it does list names that start
    // with a dot, and a leftover ".taken.tmp..." file would make the count 3.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // doc.xml and taken

    // The temporary file is created beside the target, so a missing directory already fails there;
    // the save does not create directories.
    EXPECT_FALSE(zko::saveXmlDocumentAtomically(doc, dir.file("no/such/dir/doc.xml"), 1));
}

}  // namespace
