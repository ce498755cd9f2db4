#include <string>

#include <gtest/gtest.h>

#include "metadata/entry_checks.h"
#include "metadata/remote_component_set.h"
#include "test_support.h"
#include "zko/strings.h"

using testing_support::LogCapture;
using testing_support::TempDir;
using zko::Version;

namespace {

// The element-limit case below spends four bytes on each element. If that file came near the size
// limit, the size check could refuse it first and the expected cause line would name the wrong
// limit, so a change of either constant is stopped at compile time.
static_assert(4 * kMaxCenterElements < kMaxSimpleVersionBytes / 2,
              "the element-limit case must stay far under the size limit");

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Asks the component code for the name of the running platform, so the rows that must pass the OS
// filter hold on whichever system the tests are built for.
std::string thisOS() {
    return zko::toAnsi(zko::Component::getComponentOSTypeName(zko::kOSThisPlatform));
}

// The header line (39 bytes) and the opening root line (13 bytes) come before the children. The
// truncated case relies on this: its first 60 bytes end eight bytes into the component tag.
std::string document(const std::string& children) {
    return kHeader + "<Components>\n" + children + "</Components>\n";
}

// A file and the map it must produce. The expected kind is not listed because the loop derives it:
// 0 for an empty map, otherwise 1.
struct FileCase {
    const char* name;
    std::string content;
    VersionMap expected;
};

TEST(SimpleVersionFile, AcceptFiltersAndLastEntryWins) {
    const std::string os = thisOS();
    const FileCase cases[] = {
        {"no entry", document(""), {}},
        {"plain entries, no type attributes",
         document("<Component ID=\"core\" Version=\"1.2.3.4\"/>\n"
                  "<Component ID=\"tools\" Version=\"2.0\"/>\n"),
         {{"core", {1, 2, 3, 4}}, {"tools", {2, 0, 0, 0}}}},
        {"accepted release and OS types",
         document("<Component ReleaseType=\"Release\" OSType=\"" + os +
                  "\" ID=\"a\" Version=\"1.0.0.1\"/>\n"
                  "<Component ReleaseType=\"Release|Beta\" ID=\"b\" Version=\"1\"/>\n"),
         {{"a", {1, 0, 0, 1}}, {"b", {1, 0, 0, 0}}}},
        {"release type with bit 0 clear is skipped even when the OS type passes",
         document("<Component ReleaseType=\"Beta\" OSType=\"" + os +
                  "\" ID=\"beta\" Version=\"1\"/>\n"
                  "<Component ID=\"kept\" Version=\"1\"/>\n"),
         {{"kept", {1, 0, 0, 0}}}},
        {"OS type with bit 0 clear is skipped",
         document("<Component OSType=\"NoSuchSystem\" ID=\"other\" Version=\"1\"/>\n"
                  "<Component ReleaseType=\"Release\" OSType=\"NoSuchSystem\" ID=\"o2\" "
                  "Version=\"1\"/>\n"),
         {}},
        {"same id twice: the last entry wins, also when it is lower",
         document("<Component ID=\"a\" Version=\"5.0.0.0\"/>\n"
                  "<Component ID=\"b\" Version=\"1.0.0.0\"/>\n"
                  "<Component ID=\"a\" Version=\"1.0.0.0\"/>\n"),
         {{"a", {1, 0, 0, 0}}, {"b", {1, 0, 0, 0}}}},
        {"a skipped duplicate does not replace the accepted one",
         document("<Component ID=\"a\" Version=\"2\"/>\n"
                  "<Component ReleaseType=\"Beta\" ID=\"a\" Version=\"3\"/>\n"),
         {{"a", {2, 0, 0, 0}}}},
        {"ID or Version missing: skipped, no 0.0.0.0 entry",
         document("<Component ID=\"noversion\"/>\n"
                  "<Component Version=\"1.0\"/>\n"
                  "<Component ID=\"ok\" Version=\"3\"/>\n"),
         {{"ok", {3, 0, 0, 0}}}},
        {"data given as child elements is not read",
         document("<Component><ID>child</ID><Version>1.0</Version></Component>\n"
                  "<Component ID=\"attr\" Version=\"1\"><ID>x</ID></Component>\n"),
         {{"attr", {1, 0, 0, 0}}}},
        {"other nodes and names are skipped; names are case-sensitive",
         document("<!-- comment -->text<component ID=\"lower\" Version=\"1\"/>\n"
                  "<Other ID=\"other\" Version=\"1\"/>\n"
                  "<Component id=\"attrcase\" Version=\"1\"/>\n"
                  "<Component ID=\"real\" Version=\"1\"/>\n"),
         {{"real", {1, 0, 0, 0}}}},
        {"a version that does not parse keeps what the parse left, from 0.0.0.0",
         document("<Component ID=\"bad\" Version=\"1.2.x\"/>\n"
                  "<Component ID=\"empty\" Version=\"\"/>\n"
                  "<Component ID=\"neg\" Version=\"-1.0.0.3\"/>\n"),
         {{"bad", {1, 2, 0, 0}}, {"empty", {0, 0, 0, 0}}, {"neg", {-1, 0, 0, 3}}}},
        {"root named differently only in case is ignored",
         kHeader + "<components><Component ID=\"a\" Version=\"1\"/></components>",
         {}},
        {"other root", kHeader + "<Registry><Component ID=\"a\" Version=\"1\"/></Registry>", {}},
        {"nested Components are not the root's entries",
         document("<Group><Component ID=\"nested\" Version=\"1\"/></Group>"),
         {}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write("simpleversion", c.content);
        LogCapture log;
        RemoteComponentSet set;
        set.readSimpleVersionFile(path);
        EXPECT_EQ(set.versions, c.expected);
        EXPECT_EQ(set.kind, c.expected.empty() ? RemoteComponentSet::Kind::Nothing
                                               : RemoteComponentSet::Kind::VersionList);
        EXPECT_TRUE(set.components.empty());
        // Only the opening line: filtered entries leave no trace. A list that names nothing says
        // why it is not used.
        std::vector<std::string> lines{"Try to open SimpleVersion file " + path};
        if (c.expected.empty())
            lines.push_back("SimpleVersionFile " + path +
                            (c.content.find("<Components>") == std::string::npos
                                 ? " is no version list (its root element is not Components)"
                                 : " names no component"));
        EXPECT_EQ(log.at(5), lines);
        EXPECT_TRUE(log.at(7).empty());
    }
}

TEST(SimpleVersionFile, MissingAndUnloadableFilesAreLogged) {
    TempDir dir;
    {
        const std::string path = dir.file("simpleversion");
        LogCapture log;
        RemoteComponentSet set;
        set.readSimpleVersionFile(path);
        EXPECT_EQ(set.kind, RemoteComponentSet::Kind::Nothing);
        EXPECT_EQ(log.at(5),
                  (std::vector<std::string>{"Try to open SimpleVersion file " + path,
                                            "SimpleVersionFile " + path + " not exists!"}));
    }
    // cause: the line that names the limit the file broke, after its path; none for other faults.
    const struct {
        const char* name;
        std::string content;
        std::string cause = std::string();
    } broken[] = {
        {"empty file", ""},
        {"not XML", "simpleversion 1.0"},
        {"truncated", document("<Component ID=\"a\" Version=\"1\"/>").substr(0, 60)},
        {"unclosed element", kHeader + "<Components><Component ID=\"a\" Version=\"1\">"},
        // Read as it is parsed: an entry met before the fault is neither kept nor logged.
        {"a rejected entry, then a fault",
         kHeader + "<Components><Component ID=\"a/b\" Version=\"1\"/><Component"},
        // Another root is ignored silently only when the file is well-formed.
        {"another root, then a fault", kHeader + "<Other><Component ID=\"a\" Version=\"1\"/>"},
        {"entity expansion",
         kHeader + "<!DOCTYPE Components [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                   "<Components><Component ID=\"&b;\" Version=\"1\"/></Components>"},
        // Well-formed, far under the size limit: only the depth limit refuses it.
        {"deep nesting",
         kHeader + "<Components>" +
             [] {
                 std::string s;
                 for (int i = 0; i < 100000; ++i)
                     s += "<n>";
                 for (int i = 0; i < 100000; ++i)
                     s += "</n>";
                 return s;
             }() +
             "</Components>",
         " is nested deeper than the limit of 64 elements"},
        // Well-formed small elements, half the size limit: only the element limit refuses it.
        // (4 bytes an element.)
        {"more elements than the limit, under the size limit",
         [] {
             std::string s = kHeader + "<Components>";
             s.reserve(s.size() + 4 * kMaxCenterElements + 16);
             for (size_t i = 0; i < kMaxCenterElements; ++i)
                 s += "<n/>";
             return s + "</Components>";
         }(),
         " has more elements than the limit of " + std::to_string(kMaxCenterElements)},
        {"millions of elements, over the size limit",
         [] {
             std::string s = kHeader + "<Components>";
             const std::string entry = "<Component ID=\"c\" Version=\"1\"/>";
             s.reserve(s.size() + entry.size() * 600000);
             for (int i = 0; i < 600000; ++i)
                 s += entry;
             return s + "</Components>";
         }(),
         " is larger than the limit of " + std::to_string(kMaxSimpleVersionBytes) + " bytes"},
        {"an attribute value over the attribute limit",
         document("<Component ID=\"a\" Version=\"1\" Name=\"" +
                  std::string(kMaxCenterAttributeBytes + 1, 'n') + "\"/>"),
         " has an attribute longer than the limit of " + std::to_string(kMaxCenterAttributeBytes) +
             " bytes"},
        {"huge attribute value, over the size limit",
         document("<Component ID=\"" + std::string(kMaxSimpleVersionBytes, 'x') +
                  "\" Version=\"1\"/>"),
         " is larger than the limit of " + std::to_string(kMaxSimpleVersionBytes) + " bytes"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("simpleversion", c.content);
        LogCapture log;
        RemoteComponentSet set;
        set.readSimpleVersionFile(path);
        EXPECT_EQ(set.kind, RemoteComponentSet::Kind::Nothing);
        EXPECT_TRUE(set.versions.empty());
        std::vector<std::string> expected{"Try to open SimpleVersion file " + path,
                                          "SimpleVersionFile " + path + " cannot be opened!"};
        if (!c.cause.empty())
            expected.push_back(path + c.cause);
        EXPECT_EQ(log.at(5), expected);
    }
    // A directory of that name exists but cannot be loaded.
    const std::string sub = dir.file("asdir");
    dir.write("asdir/x", "");
    LogCapture log;
    RemoteComponentSet set;
    set.readSimpleVersionFile(sub);
    EXPECT_EQ(set.kind, RemoteComponentSet::Kind::Nothing);
    EXPECT_EQ(log.at(5).back(), "SimpleVersionFile " + sub + " cannot be opened!");
}

TEST(SimpleVersionFile, IdsThatAreNoSingleFileNameAreSkippedWithAReason) {
    const struct {
        std::string id;     // as written in the XML attribute
        std::string shown;  // as named in the log line
    } rejected[] = {
        {"", ""},
        {"a/b", "a/b"},
        {"a\\b", "a\\b"},
        {".", "."},
        {"..", ".."},
        {"../../etc", "../../etc"},
        {"a&#10;b", "a?b"},  // a line break must not split the log line
        {"tab&#9;", "tab?"},
    };
    std::string entries = "<Component ID=\"good\" Version=\"1\"/>\n";
    for (const auto& r : rejected)
        entries += "<Component ID=\"" + r.id + "\" Version=\"9\"/>\n";
    TempDir dir;
    const std::string path = dir.write("simpleversion", document(entries));
    LogCapture log;
    RemoteComponentSet set;
    set.readSimpleVersionFile(path);
    EXPECT_EQ(set.versions, (VersionMap{{"good", {1, 0, 0, 0}}}));
    EXPECT_EQ(set.kind, RemoteComponentSet::Kind::VersionList);

    const std::vector<std::string> skipped = log.starting("Skipped remote version entry ");
    ASSERT_EQ(skipped.size(), std::size(rejected));
    for (size_t i = 0; i < skipped.size(); ++i) {
        SCOPED_TRACE(rejected[i].id);
        const std::string named = "Skipped remote version entry \"" + rejected[i].shown + "\": ";
        EXPECT_EQ(skipped[i].compare(0, named.size(), named), 0) << skipped[i];
        EXPECT_GT(skipped[i].size(), named.size()) << "no reason given";
    }
    for (const auto& line : log.lines()) {
        if (line.message.rfind("Skipped", 0) == 0) {
            EXPECT_EQ(line.level, 5);
        }
    }
}

TEST(SimpleVersionFile, OnlyEntriesSurviveAnOnlyRejectedFile) {
    TempDir dir;
    const std::string path =
        dir.write("simpleversion", document("<Component ID=\"..\" Version=\"1\"/>\n"));
    RemoteComponentSet set;
    set.readSimpleVersionFile(path);
    EXPECT_EQ(set.kind, RemoteComponentSet::Kind::Nothing);
    EXPECT_TRUE(set.versions.empty());
}

}  // namespace
