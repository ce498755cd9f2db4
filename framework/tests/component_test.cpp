/*
 * Checks that components and artifacts survive being written to XML and read back, that references
 * are resolved against catalogs, and that names and paths are judged and joined as expected. Most
 * XML tests take one route: a component filled by hand or by fullComponent() goes through save()
 * into a file in a temporary directory, and Component::fromXMLFile turns that file back into an
 * object, or into null when it is rejected. The ComponentModel tests stay in memory and often
 * compare artifact pointers, because whether an object is shared or copied is part of the expected
 * result. Path resolution also depends on the registry's root directories, which have to be set
 * before resolve() is called.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/xml/xml.h>

#include "test_support.h"
#include "zko/component.h"
#include "zko/registry.h"
#include "zko/strings.h"
#include "zko/xml.h"

namespace {

using zko::Artifact;
using zko::Component;
using zko::ref_ptr;

// Sets only the location, revision and directory. The url, rootFlag and flags keep what the
// Artifact constructor gives them, so a test that depends on those must set them itself.
ref_ptr<Artifact> makeArtifact(const std::string& location, int32_t revision,
                               const std::string& directory = "") {
    ref_ptr<Artifact> a(new Artifact);
    a->location = location;
    a->revision = revision;
    a->directory = directory;
    return a;
}

// Goes through createXMLNode, saveToXMLNode and the atomic file writer, so a round trip covers all
// three. The checks are EXPECT_ and not ASSERT_ because gtest's fatal checks return without a
// value, which does not compile in a function that returns a string.
std::string save(const Component& c, const zkt::TempDir& dir, const std::string& name) {
    wxXmlNode* node = c.createXMLNode();
    EXPECT_TRUE(node);
    EXPECT_TRUE(c.saveToXMLNode(node));
    wxXmlDocument doc;
    // The document owns the node from here on and frees it when it goes out of scope, so the node
    // must not be deleted here or used after save() returns.
    doc.SetRoot(node);
    const std::string path = dir.file(name);
    EXPECT_TRUE(zko::saveXmlDocumentAtomically(doc, path, 1));
    return path;
}

// Supplies a component with every list filled and values chosen to be awkward. Several tests rely
// on exact values in it, such as revision 3 of the first artifact and -7 of the second, so a
// change here has to be matched there.
ref_ptr<Component> fullComponent() {
    ref_ptr<Component> c(new Component);
    c->type = zko::kTypeApplication;
    c->id = "core";
    // A negative part and the largest 32-bit value show that version numbers are signed and are
    // not cut short on the way through text. The expected written form is 1.-2.0.2147483647.
    c->version = zko::Version(1, -2, 0, 2147483647);
    // Mixes a Latin letter, a Chinese character, one beyond U+FFFF that takes four bytes in UTF-8,
    // and the characters XML has to escape inside an attribute.
    c->name = wxString(L"Kern \u00e9\u4e2d\U0001F600 <&\"'>");
    c->releaseType = zko::kReleaseStable | zko::kReleaseBeta;
    // This depends on the build platform, while WritesTheDocumentedNames looks for "Linux" in the
    // saved text, so that test holds only where this constant is the Linux value.
    c->osType = zko::kOSThisPlatform;
    c->status = zko::kStatusNormal;
    c->entryFile = "bin/zkapp";
    ref_ptr<Artifact> a = makeArtifact("bin/zkapp", 3, "components/0");
    a->url = wxString(L"!server/!dir/!location?\u00e9");
    a->rootFlag = true;
    a->flags = zko::kArtifactInBaseDirectory;
    c->artifacts.push_back(a);
    c->artifacts.push_back(makeArtifact("lib/libcore.so", -7));
    c->artifactRefs = {"share/a.dat", "share/b.dat"};
    c->directoryRefs = {"plugins"};
    return c;
}

TEST(ComponentXml, EveryFieldRoundTrips) {
    zkt::TempDir dir;
    const ref_ptr<Component> original = fullComponent();
    // The result must be checked for null before it is used, since a failed load gives no object.
    // That is why the check that follows is a fatal one.
    const ref_ptr<Component> back = Component::fromXMLFile(save(*original, dir, "c.component"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(*original));
    EXPECT_EQ(back->name, original->name);
    ASSERT_EQ(back->artifacts.size(), 2u);
    EXPECT_TRUE(back->artifacts[0]->rootFlag);
    EXPECT_EQ(back->artifacts[0]->url, original->artifacts[0]->url);

    // A component with only the required fields comes back with the others unset.
    ref_ptr<Component> minimal(new Component);
    // Only the ID is set, yet the file must load again. A file without a Version is rejected, so
    // saving has to write the version even when it was never assigned.
    minimal->id = "m";
    const ref_ptr<Component> minimalBack =
        Component::fromXMLFile(save(*minimal, dir, "m.component"));
    ASSERT_TRUE(minimalBack);
    EXPECT_TRUE(minimalBack->equals(*minimal));
    // Unset is -1 and not 0, because 0 is a real value: it is the type "Data", and for the masks
    // it means that no bit is set.
    EXPECT_EQ(minimalBack->releaseType, -1);
    EXPECT_EQ(minimalBack->type, -1);
}

// Uses numbers that have no name of their own: type 9 lies past the last named type, 3, and bit 16
// of the OS mask lies past MacOS, 4. Saving must keep such values and not drop them or turn them
// into -1.
TEST(ComponentXml, EnumerationValuesOutsideTheNamesRoundTrip) {
    zkt::TempDir dir;
    ref_ptr<Component> c(new Component);
    c->id = "odd";
    c->type = 9;
    // No bits set has to stay different from -1, which is written as "Any".
    c->releaseType = 0;
    c->osType = 1 | 16;
    c->status = -2;
    const ref_ptr<Component> back = Component::fromXMLFile(save(*c, dir, "odd.component"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(*c));
}

TEST(ComponentXml, ReadsTheDocumentedForm) {
    zkt::TempDir dir;
    // The hex escapes spell UTF-8 bytes. An escape swallows every hex digit that follows it, so
    // these work only because the next character, such as the "r" after \xb6, is not a hex digit.
    const std::string path = dir.write("core.component",
                                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       "<Component Type=\"Application\" ID=\"core\" "
                                       "Version=\"1.2.0.0\" Name=\"C\xc3\xb6re\" "
                                       "ReleaseType=\"Release\" OSType=\"Linux|Windows\" "
                                       "Status=\"Normal\" EntryFile=\"bin/zkapp\">\n"
                                       "  <Artifact Revision=\"3\" Location=\"bin/zkapp\" "
                                       "Directory=\"components/0\" Url=\"!default\" "
                                       "RootFlag=\"1\" Flags=\"2\"/>\n"
                                       "  <Artifact Revision=\"1\"/>\n"      // no Location
                                       "  <artifact Location=\"lower\"/>\n"  // other name
                                       "  <Unknown><Artifact Location=\"deep\"/></Unknown>\n"
                                       "  <ArtifactRef Location=\"lib/a.so\"/>\n"
                                       "  <DirectoryRef ID=\"plugins\"/>\n"
                                       "  text is ignored\n"
                                       "</Component>\n");
    const ref_ptr<Component> c = Component::fromXMLFile(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type, zko::kTypeApplication);
    EXPECT_EQ(c->id, "core");
    EXPECT_EQ(c->version, zko::Version(1, 2, 0, 0));
    EXPECT_EQ(c->name, wxString(L"C\u00f6re"));
    EXPECT_EQ(c->releaseType, zko::kReleaseStable);
    // Names joined by "|" are combined as bits: Linux is 1 and Windows is 2, which gives 3.
    EXPECT_EQ(c->osType, 3);
    EXPECT_EQ(c->status, zko::kStatusNormal);
    EXPECT_EQ(c->entryFile, "bin/zkapp");
    // One of the four artifact elements survives. Only direct children with the exact name and a
    // Location count, so the one nested inside Unknown is passed over along with its parent.
    ASSERT_EQ(c->artifacts.size(), 1u);
    const Artifact& a = *c->artifacts[0];
    EXPECT_EQ(a.revision, 3);
    EXPECT_EQ(a.location, "bin/zkapp");
    EXPECT_EQ(a.directory, "components/0");
    EXPECT_EQ(a.url, wxString("!default"));
    EXPECT_TRUE(a.rootFlag);
    EXPECT_EQ(a.flags, zko::kArtifactInBaseDirectory);
    EXPECT_EQ(c->artifactRefs, std::vector<std::string>{"lib/a.so"});
    EXPECT_EQ(c->directoryRefs, std::vector<std::string>{"plugins"});
}

TEST(ComponentXml, WritesTheDocumentedNames) {
    zkt::TempDir dir;
    // The component is a temporary that lives until the end of this full expression, long enough
    // for save() to read it.
    const std::string text = zkt::readFile(save(*fullComponent(), dir, "c.component"));
    // Looks for fragments and not for the whole text, so attribute order and layout are free to
    // change. The pieces with revision -7 and RootFlag 0 come from the second artifact and show
    // that a false flag is written out and not left away.
    for (const char* piece :
         {"<Component ", "Type=\"Application\"", "ID=\"core\"", "Version=\"1.-2.0.2147483647\"",
          "ReleaseType=\"Release|Beta\"", "OSType=\"Linux\"", "Status=\"Normal\"",
          "EntryFile=\"bin/zkapp\"", "<Artifact ", "Revision=\"3\"", "Location=\"bin/zkapp\"",
          "Directory=\"components/0\"", "RootFlag=\"1\"", "Flags=\"2\"", "Revision=\"-7\"",
          "RootFlag=\"0\"", "<ArtifactRef Location=\"share/a.dat\"/>",
          "<DirectoryRef ID=\"plugins\"/>", "encoding=\"UTF-8\""})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
}

TEST(ComponentXml, RejectsIncompleteOrBrokenFiles) {
    zkt::TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"missing id", "<Component Version=\"1.0\"/>"},
        {"empty id", "<Component ID=\"\" Version=\"1.0\"/>"},
        {"lower-case id", "<Component id=\"a\" Version=\"1.0\"/>"},
        {"missing version", "<Component ID=\"a\"/>"},
        {"bad version", "<Component ID=\"a\" Version=\"1.x\"/>"},
        {"five numbers", "<Component ID=\"a\" Version=\"1.2.3.4.5\"/>"},
        {"wrong root", "<Components><Component ID=\"a\" Version=\"1\"/></Components>"},
        {"truncated", "<Component ID=\"a\" Version=\"1\"><Artifact Location=\"x\"/"},
        {"empty file", ""},
        {"not xml", "Component ID=a"},
    };
    // The label is printed on failure, since the file name is the same for every case and would
    // not tell them apart.
    for (const auto& [what, content] : cases)
        EXPECT_FALSE(Component::fromXMLFile(dir.write("x.component", content))) << what;
    // A path that does not exist and a path that is a directory must both end in a null result,
    // just like bad content.
    EXPECT_FALSE(Component::fromXMLFile(dir.file("missing.component")));
    EXPECT_FALSE(Component::fromXMLFile(dir.path()));
    // The counterpart to the rejections: one number is enough for a version, and blanks around it
    // are ignored.
    EXPECT_TRUE(Component::fromXMLFile(dir.write("ok.component",
                                                 "<Component ID=\"a\" "
                                                 "Version=\" 1 \"/>")));
}

// fromXMLFile reads the file as it is parsed, without a document: it must read exactly what
// loadFromXMLNode reads from the loaded document of the same file.
TEST(ComponentXml, FileReaderAgreesWithTheDocumentReader) {
    // Puts a zero byte after each character, which is UTF-16 little-endian for ASCII input only:
    // "u" becomes 75 00. The zeros are added one char at a time, so the string keeps its true
    // length and does not end at the first of them.
    auto utf16 = [](const std::string& ascii) {
        std::string out = "\xff\xfe";  // byte order mark, little-endian
        for (char c : ascii) {
            out += c;
            out += '\0';
        }
        return out;
    };
    // Held as std::string because the UTF-16 case contains zero bytes that a plain C string would
    // stop at. Several cases are meant to be rejected; what counts is that both readers decide
    // alike. The first entry is used again after the loop by its index, so it has to stay first.
    const std::string cases[] = {
        // Every field, names joined and padded, values that need care.
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Component Type=\"Application|Plugin\" ID=\"core\" Version=\" 1.2.3.4 \" "
        "Name=\"K\xc3\xa9rn \xf0\x9f\x98\x80 &amp;&lt;&#x41;\" ReleaseType=\" Release \" "
        "OSType=\"Linux|Windows\" Status=\"7\" EntryFile=\"bin/x\">\n"
        " <Artifact Revision=\" 12 \" Location=\"a\" Directory=\"d\" Url=\"!server/\xc3\xa9\" "
        "RootFlag=\" 1 \" Flags=\"-3\"/>\n"
        " <Artifact Location=\"b\" RootFlag=\"true\" Revision=\"x\" Flags=\"99999999999\"/>\n"
        " <Artifact Location=\"c\" RootFlag=\"yes\"/><Artifact Location=\"e\" RootFlag=\"0\"/>\n"
        " <Artifact Location=\"f\" RootFlag=\"&#9;true \"/><Artifact Location=\"\"/><Artifact/>\n"
        " <ArtifactRef Location=\"\"/><ArtifactRef Location=\"r\"/><ArtifactRef/>\n"
        " <DirectoryRef ID=\"\"/><DirectoryRef ID=\"dir\"/>\n"
        " <Other><Artifact Location=\"deep\"/><ArtifactRef Location=\"deep\"/></Other>\n"
        " text <![CDATA[<Artifact Location=\"cdata\"/>]]><!-- comment --><?pi data?>\n"
        "</Component>\n",
        "<Component ID=\"x\" Version=\"1\" Type=\"\" ReleaseType=\"Nonsense\" OSType=\"Any\" "
        "Status=\"Any|Normal\" Name=\"a&#10;b\tc\nd\"/>",
        "<Component ID=\"x\" Version=\"1\" Type=\"Data\" ReleaseType=\"Beta | Debug\" "
        "OSType=\"MacOS|\" Status=\"Obsolete\"/>",
        "<Component ID=\"\" Version=\"1\"/>",
        "<Component ID=\"x\"/>",
        "<Component ID=\"x\" Version=\"1.x\"/>",
        "<component ID=\"x\" Version=\"1\"/>",
        "<Other><Component ID=\"x\" Version=\"1\"/></Other>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Component ID=\"l\" Version=\"1\" "
        "Name=\"caf\xe9\"/>",
        utf16("<Component ID=\"u\" Version=\"2\" Name=\"wide\"/>"),
        // Defaults declared in the document's own DTD are attributes of the element.
        "<!DOCTYPE Component [<!ATTLIST Component Name CDATA \"from the DTD\">]>"
        "<Component ID=\"d\" Version=\"1\"/>",
    };
    zkt::TempDir dir;
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.substr(0, 100));
        const std::string path = dir.write("c.component", content);
        ref_ptr<Component> viaDocument;
        wxXmlDocument doc;
        // viaDocument stays null both when the text cannot be parsed and when the parsed root is
        // refused, because fromXMLFile reports both in the same way.
        if (zko::loadXmlDocument(doc, path)) {
            ref_ptr<Component> c(new Component);
            if (c->loadFromXMLNode(doc.GetRoot()))
                viaDocument = c;
        }
        const ref_ptr<Component> viaFile = Component::fromXMLFile(path);
        // Fatal, because the comparison below dereferences both pointers once viaFile is set.
        ASSERT_EQ(static_cast<bool>(viaFile), static_cast<bool>(viaDocument));
        if (viaFile) {
            EXPECT_TRUE(viaFile->equals(*viaDocument));
        }
    }
    // The first case is read in full, not just alike.
    const ref_ptr<Component> full = Component::fromXMLFile(dir.write("full.component", cases[0]));
    ASSERT_TRUE(full);
    // The five are a, b, c, e and f. The empty and the missing Location, the element inside Other
    // and the text inside CDATA add nothing.
    ASSERT_EQ(full->artifacts.size(), 5u);
    EXPECT_TRUE(full->artifacts[0]->rootFlag);
    // The attribute reads " 12 ", so blanks around a number are ignored.
    EXPECT_EQ(full->artifacts[0]->revision, 12);
    EXPECT_TRUE(full->artifacts[1]->rootFlag);
    EXPECT_FALSE(full->artifacts[2]->rootFlag);  // "yes"
    EXPECT_FALSE(full->artifacts[3]->rootFlag);
    EXPECT_TRUE(full->artifacts[4]->rootFlag);  // blanks around "true"
    // The reference with an empty Location and the one without any are dropped and not kept as
    // empty strings.
    EXPECT_EQ(full->artifactRefs, std::vector<std::string>{"r"});
    EXPECT_EQ(full->directoryRefs, std::vector<std::string>{"dir"});
    // Entities are decoded: &amp;, &lt; and &#x41; become "&", "<" and "A".
    EXPECT_EQ(full->name, wxString::FromUTF8("K\xc3\xa9rn \xf0\x9f\x98\x80 &<A"));
}

TEST(ComponentXml, OwnSizeLimit) {
    zkt::TempDir dir;
    const std::string content = "<Component ID=\"a\" Version=\"1\"/>";
    const std::string path = dir.write("a.component", content);
    // The limit is inclusive. The content is 31 bytes long, so a limit of 31 accepts the file and
    // 30 refuses it.
    EXPECT_TRUE(Component::fromXMLFile(path, content.size()));
    EXPECT_FALSE(Component::fromXMLFile(path, content.size() - 1));
    // The limit is generous here so that size cannot be the reason for the failure.
    EXPECT_FALSE(Component::fromXMLFile(dir.path(), 1u << 20));  // not a regular file
}

TEST(ArtifactXml, NodeRoundTripAndRejections) {
    ref_ptr<Artifact> a = makeArtifact("dir/\xe4\xb8\xad.bin", 12, "components/4");
    a->url = wxT("http://h/x");
    a->flags = -1;
    wxXmlNode* node = a->createXMLNode();
    const ref_ptr<Artifact> back = Artifact::fromXMLNode(node);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *a);
    back->rootFlag = true;
    EXPECT_TRUE(*back != *a);
    // No document took this node over, so the test has to delete it, unlike the nodes passed
    // through save().
    delete node;

    wxXmlNode other(wxXML_ELEMENT_NODE, wxT("ArtifactRef"));
    other.AddAttribute(wxT("Location"), wxT("x"));
    // The Location alone is not enough: the element name must match too, so an ArtifactRef is
    // never taken for an artifact.
    EXPECT_FALSE(Artifact::fromXMLNode(&other));
    wxXmlNode noLocation(wxXML_ELEMENT_NODE, wxT("Artifact"));
    noLocation.AddAttribute(wxT("Revision"), wxT("1"));
    EXPECT_FALSE(Artifact::fromXMLNode(&noLocation));
    EXPECT_FALSE(Artifact::fromXMLNode(nullptr));

    wxXmlNode junk(wxXML_ELEMENT_NODE, wxT("Artifact"));
    junk.AddAttribute(wxT("Location"), wxT("x"));
    junk.AddAttribute(wxT("Revision"), wxT("3x"));
    junk.AddAttribute(wxT("RootFlag"), wxT("yes"));
    // Only the name and the Location decide whether an artifact is accepted. A malformed value
    // elsewhere falls back to a default: "3x" gives revision 0, not 3, and "yes" leaves the flag
    // false.
    const ref_ptr<Artifact> lenient = Artifact::fromXMLNode(&junk);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->revision, 0);
    EXPECT_FALSE(lenient->rootFlag);
}

// Types are plain numbers counted from 0, while release types, OS types and statuses are bit masks
// whose names stand for 1, 2 and 4. Hence "Release|Debug" is 1 + 4 = 5, and " Beta | Debug " is 2
// + 4 = 6 once the blanks are ignored.
TEST(ComponentNames, ParseAndPrint) {
    EXPECT_EQ(Component::getComponentType(wxT("Data")), 0);
    EXPECT_EQ(Component::getComponentType(wxT("Application")), 1);
    EXPECT_EQ(Component::getComponentType(wxT("Library")), 2);
    EXPECT_EQ(Component::getComponentType(wxT("Plugin")), 3);
    EXPECT_EQ(Component::getComponentType(wxT("")), -1);
    EXPECT_EQ(Component::getComponentType(wxT("NotSet")), -1);
    EXPECT_EQ(Component::getComponentTypeName(-1), wxString("NotSet"));
    EXPECT_EQ(Component::getComponentTypeName(3), wxString("Plugin"));
    EXPECT_EQ(Component::getComponentTypeName(12), wxString("12"));

    EXPECT_EQ(Component::getComponentReleaseType(wxT("Release")), 1);
    EXPECT_EQ(Component::getComponentReleaseType(wxT("Release|Debug")), 5);
    EXPECT_EQ(Component::getComponentReleaseType(wxT(" Beta | Debug ")), 6);
    EXPECT_EQ(Component::getComponentReleaseType(wxT("Any")), -1);
    // Blank text counts as unset, the same as "Any". An unknown name is different: it adds no bit
    // and so gives 0.
    EXPECT_EQ(Component::getComponentReleaseType(wxT("  ")), -1);
    EXPECT_EQ(Component::getComponentReleaseType(wxT("release")), 0);  // names are exact
    EXPECT_EQ(Component::getComponentReleaseTypeName(5), wxString("Release|Debug"));
    EXPECT_EQ(Component::getComponentReleaseTypeName(-1), wxString("Any"));

    EXPECT_EQ(Component::getComponentOSType(wxT("Linux")), 1);
    EXPECT_EQ(Component::getComponentOSType(wxT("Windows")), 2);
    // Two further spellings are accepted for Windows when reading, but printing uses only
    // "Windows", so reading and printing again can change the text though not the value.
    EXPECT_EQ(Component::getComponentOSType(wxT("WIN32")), 2);
    EXPECT_EQ(Component::getComponentOSType(wxT("Win32")), 2);
    EXPECT_EQ(Component::getComponentOSType(wxT("MacOS")), 4);
    EXPECT_EQ(Component::getComponentOSType(wxT("Solaris")), 0);
    EXPECT_EQ(Component::getComponentOSType(wxT("")), -1);
    EXPECT_EQ(Component::getComponentOSTypeName(1), wxString("Linux"));
    EXPECT_EQ(Component::getComponentOSTypeName(6), wxString("Windows|MacOS"));

    EXPECT_EQ(Component::getComponentStatus(wxT("Normal")), 1);
    EXPECT_EQ(Component::getComponentStatus(wxT("Disabled")), 2);
    EXPECT_EQ(Component::getComponentStatus(wxT("Obsolete")), 4);
    EXPECT_EQ(Component::getComponentStatusName(-1), wxString("Any"));
    EXPECT_EQ(Component::getComponentStatusName(8), wxString("8"));

    // Every value printed by a name function parses back to itself.
    for (int32_t v : {-2147483647 - 1, -9, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1 << 30}) {
        // The values cover the smallest 32-bit number, written as a subtraction because 2147483648
        // does not fit an int, as well as negatives, named values and bits without a name. Saved
        // files store these texts, so a value that did not parse back would be changed by a save
        // and a load.
        EXPECT_EQ(Component::getComponentType(Component::getComponentTypeName(v)), v) << v;
        EXPECT_EQ(Component::getComponentReleaseType(Component::getComponentReleaseTypeName(v)), v)
            << v;
        EXPECT_EQ(Component::getComponentOSType(Component::getComponentOSTypeName(v)), v) << v;
        EXPECT_EQ(Component::getComponentStatus(Component::getComponentStatusName(v)), v) << v;
    }
}

// The two maps play the part of a catalog: one lists the artifacts of a directory, the other finds
// a single artifact by location. The return value is the number of references that could not be
// resolved.
TEST(ComponentModel, DoArtifactsResolvesReferences) {
    const ref_ptr<Artifact> x = makeArtifact("x", 1), y = makeArtifact("y", 1),
                            z = makeArtifact("z", 1);
    const std::map<std::string, zko::ArtifactList> byDirectory = {{"d1", {x, y}}};
    const std::map<std::string, ref_ptr<Artifact>> byLocation = {{"x", x}, {"y", y}, {"z", z}};

    Component c;
    const ref_ptr<Artifact> givenY = makeArtifact("y", 2);
    c.artifacts.push_back(givenY);
    c.artifactRefs = {"z", "missing", "z"};
    c.directoryRefs = {"d1", "nodir"};
    // "missing" and "nodir" are in neither map, which gives 2. The second "z" is resolved as well
    // but adds no second entry.
    EXPECT_EQ(Component::doArtifacts(c, byDirectory, byLocation), 2u);
    ASSERT_EQ(c.artifacts.size(), 3u);
    EXPECT_EQ(c.artifacts[0], givenY);  // given in full: stays first, not replaced
    EXPECT_EQ(c.artifacts[1], z);       // the shared catalog object
    // Artifact references are handled before directory references, so z comes ahead of x.
    // Directory d1 also holds y, which is skipped because that location is already present.
    EXPECT_EQ(c.artifacts[2], x);
    EXPECT_EQ(c.artifactRefs, std::vector<std::string>{"missing"});
    EXPECT_EQ(c.directoryRefs, std::vector<std::string>{"nodir"});
    // Resolved names were removed by the first call, so a repeated call with empty maps counts the
    // same two again and cannot lose artifacts already found.
    EXPECT_EQ(Component::doArtifacts(c, {}, {}), 2u);  // what is left stays
}

// The first artifact of a location wins wherever the later ones come from: a reference, a second
// directory, the same directory twice. The order is that of the first appearances.
TEST(ComponentModel, DoArtifactsKeepsTheFirstOfEachLocationInOrder) {
    const ref_ptr<Artifact> a1 = makeArtifact("a", 1, "d1"), b1 = makeArtifact("b", 1, "d1"),
                            a2 = makeArtifact("a", 2, "d2"), c2 = makeArtifact("c", 2, "d2"),
                            b3 = makeArtifact("b", 3), e = makeArtifact("e", 1);
    // The null entry must be skipped without a crash, and c2 is listed twice to repeat a location
    // within one directory.
    const std::map<std::string, zko::ArtifactList> byDirectory = {{"d1", {a1, b1, nullptr}},
                                                                  {"d2", {c2, a2, c2}}};
    const std::map<std::string, ref_ptr<Artifact>> byLocation = {{"b", b3}, {"e", e}};

    Component c;
    c.artifactRefs = {"e", "b", "e"};
    c.directoryRefs = {"d2", "d1", "d2"};
    EXPECT_EQ(Component::doArtifacts(c, byDirectory, byLocation), 0u);
    // The references give e and b3, and their repeat adds nothing. Directory d2 then adds c2 and
    // a2. In d1, a1 loses to a2 and b1 to b3, although both have a different revision, and the
    // second d2 brings nothing new.
    EXPECT_EQ(c.artifacts, (zko::ArtifactList{e, b3, c2, a2}));
    EXPECT_TRUE(c.artifactRefs.empty());
    EXPECT_TRUE(c.directoryRefs.empty());
}

// Saving into an element that already has children appends after them, in the order of the lists.
TEST(ComponentXml, SaveAppendsAfterExistingChildrenInOrder) {
    Component c;
    c.id = "x";
    for (const char* location : {"z", "a", "m"})
        c.artifacts.push_back(makeArtifact(location, 1));
    c.artifactRefs = {"r2", "r1"};
    c.directoryRefs = {"d2", "d1"};
    wxXmlNode* node = c.createXMLNode();
    // AddChild puts a node at the end of the children, so these two come first and the saved
    // elements have to follow them.
    node->AddChild(new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("First")));
    node->AddChild(new wxXmlNode(nullptr, wxXML_ELEMENT_NODE, wxT("Second")));
    ASSERT_TRUE(c.saveToXMLNode(node));
    std::vector<std::string> seen;
    for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) {
        // Artifact and ArtifactRef carry a Location and DirectoryRef an ID. First and Second have
        // neither, so their value stays empty and their entries end in a blank.
        wxString value;
        if (!child->GetAttribute(wxT("Location"), &value))
            child->GetAttribute(wxT("ID"), &value);
        seen.push_back(zko::toAnsi(child->GetName() + wxT(" ") + value));
    }
    // Deleting the element frees its children too. The names were copied into strings before this,
    // so the comparison no longer needs the nodes.
    delete node;
    EXPECT_EQ(seen, (std::vector<std::string>{"First ", "Second ", "Artifact z", "Artifact a",
                                              "Artifact m", "ArtifactRef r2", "ArtifactRef r1",
                                              "DirectoryRef d2", "DirectoryRef d1"}));
}

TEST(ComponentModel, NewerArtifactsByLocationAndRevision) {
    Component remote, installed;
    remote.artifacts = {makeArtifact("a", 2), makeArtifact("b", 1), makeArtifact("c", 3),
                        makeArtifact("d", 0)};
    installed.artifacts = {makeArtifact("d", 5), makeArtifact("b", 1), makeArtifact("a", 1)};
    // Artifacts are matched by location, as the two lists are in different orders. a is newer (2
    // over 1), b is equal, d is older (0 under 5), and c is not installed, so it counts only when
    // the second argument is true.
    const zko::ArtifactList withMissing = remote.getNewerArtifacts(installed, true);
    ASSERT_EQ(withMissing.size(), 2u);
    // The result holds the remote component's own objects, in the remote order.
    EXPECT_EQ(withMissing[0], remote.artifacts[0]);
    EXPECT_EQ(withMissing[1], remote.artifacts[2]);
    const zko::ArtifactList onlyNewer = remote.getNewerArtifacts(installed, false);
    ASSERT_EQ(onlyNewer.size(), 1u);
    EXPECT_EQ(onlyNewer[0], remote.artifacts[0]);
    // Against an empty component everything is missing, even d with revision 0.
    EXPECT_EQ(remote.getNewerArtifacts(Component(), true).size(), 4u);
}

TEST(ComponentModel, ResolvePaths) {
    zko::Registry* registry = zko::Registry::instance(true);
    // resolve() takes no root as an argument and reads these instead. One root ends in a slash and
    // the other does not, to show that joining neither doubles nor loses it.
    registry->rootDirectory = "/r";
    registry->alternateRootDirectory = "/alt/";

    ref_ptr<Artifact> tool = makeArtifact("bin/unrar", 1, "components/0");
    EXPECT_EQ(tool->resolve(), "/r/components/0/bin/unrar");
    tool->rootFlag = true;
    EXPECT_EQ(tool->resolve(), "/alt/components/0/bin/unrar");
    // The same artifact is put into a component below, and with the flag still set its paths would
    // begin with /alt.
    tool->rootFlag = false;
    EXPECT_EQ(makeArtifact("bin/x", 1)->resolve(), "/r/bin/x");
    EXPECT_EQ(makeArtifact("bin\\x", 1, "components\\2")->resolve(), "/r/components/2/bin/x");

    Component c;
    // With no artifacts to search, the name is placed directly below the root directory.
    EXPECT_EQ(c.resolve("unrar"), "/r/unrar");
    c.artifacts = {makeArtifact("lib/libx.so", 1, "components/1"), tool};
    EXPECT_EQ(c.resolve("unrar"), "/r/components/0/bin/unrar");
    EXPECT_EQ(c.resolve("bin/unrar"), "/r/components/0/bin/unrar");
    // A name matches an artifact only as whole trailing path parts, so "rar" does not match
    // "bin/unrar". The fallback is the directory of the first artifact, components/1/lib, which is
    // why libx.so is put first in the list.
    EXPECT_EQ(c.resolve("rar"), "/r/components/1/lib/rar");  // no "/" before "rar"
    zko::Registry::instance(true);
}

TEST(ComponentModel, UsingComponentsCopiesAndNewInstances) {
    ref_ptr<Artifact> a = makeArtifact("x", 1);
    a->addComponent("one");
    a->addComponent("two");
    // Adding a name again changes nothing, and neither does removing one that is not there, as
    // "three" shows further down.
    a->addComponent("one");
    EXPECT_EQ(a->components, (std::vector<std::string>{"one", "two"}));
    a->removeComponent("one");
    a->removeComponent("three");
    EXPECT_EQ(a->components, std::vector<std::string>{"two"});

    const ref_ptr<Component> source = fullComponent();
    const ref_ptr<Component> shallow = source->newInstance();
    ASSERT_TRUE(shallow);
    EXPECT_TRUE(shallow->id.empty());
    EXPECT_TRUE(shallow->artifacts.empty());
    // With false the artifact objects are shared, so a change made through one component shows in
    // the other.
    shallow->copyFrom(*source, false);
    EXPECT_TRUE(shallow->equals(*source));
    EXPECT_EQ(shallow->artifacts[0], source->artifacts[0]);

    const ref_ptr<Component> deep = source->newInstance();
    deep->copyFrom(*source, true);
    EXPECT_TRUE(deep->equals(*source));
    EXPECT_NE(deep->artifacts[0], source->artifacts[0]);
    // Changing the deep copy must leave the source at revision 3. The same change after the
    // shallow copy would have altered both.
    deep->artifacts[0]->revision = 99;
    EXPECT_EQ(source->artifacts[0]->revision, 3);
    EXPECT_FALSE(deep->equals(*source));
}

TEST(PathSafety, FileNamesAndRelativePaths) {
    // Pairs a name with the expected complaint, where null means there is none.
    const std::pair<const char*, const char*> names[] = {
        {"core", nullptr},
        {"a.b-c_d", nullptr},
        {"", "empty"},
        {".", "is . or .."},
        {"..", "is . or .."},
        {"a/b", "contains a path separator"},
        {"a\\b", "contains a path separator"},
        {"a\nb", "contains a control character"},
        {"a\x7f", "contains a control character"},
    };
    for (const auto& [text, reason] : names) {
        const char* problem = zko::fileNameProblem(text);
        // EXPECT_STREQ compares the text and not the addresses, and it accepts two null pointers
        // as equal, so accepted and refused names need no separate branches.
        EXPECT_STREQ(problem, reason) << text;
        EXPECT_EQ(zko::isSafeFileName(text), reason == nullptr) << text;
    }

    // The drive letter is looked for in the first part that is not ".", so "./C:x" is refused and
    // "a/C:x" is not. Dots inside a longer name such as "b..c" are fine, and a trailing slash is
    // allowed unless the part before it is ".". Both kinds of slash separate parts.
    const std::pair<const char*, const char*> paths[] = {
        {"bin/zkapp", nullptr},
        {"a/./b..c/.x", nullptr},
        {"", "empty"},
        {"/etc/passwd", "is an absolute path"},
        {"\\x", "is an absolute path"},
        {"C:x", "has a drive letter"},
        {"./C:x", "has a drive letter"},
        {".\\D:\\w", "has a drive letter"},
        {"a/C:x", nullptr},
        {".", "names the destination itself"},
        {"./", "names the destination itself"},
        {".\\.", "names the destination itself"},
        {"a/.", "ends in a . component"},
        {"a\\.", "ends in a . component"},
        {"a/./", "ends in a . component"},
        {"a/", nullptr},
        {"..", "contains a .. component"},
        {"a/../b", "contains a .. component"},
        {"a\\..\\b", "contains a .. component"},
        {"a/..", "contains a .. component"},
        {"a\"b", "contains a double quote"},
        {"a\tb", "contains a control character"},
    };
    for (const auto& [text, reason] : paths) {
        EXPECT_STREQ(zko::relativePathProblem(text), reason) << text;
        EXPECT_EQ(zko::isSafeRelativePath(text), reason == nullptr) << text;
    }
}

}  // namespace
