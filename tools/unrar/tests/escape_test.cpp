// Archives crafted to write outside the destination. Each one is refused with exit code 9 and a
// line naming the entry, the rest of the archive is still extracted, and nothing appears or
// changes outside the destination.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "rar_writer.h"
#include "tool_test_support.h"

namespace {

using zkrar::RarWriter;
using zktest::TempDir;

// One row of the table. The rows are filled in by position, so the order of the members matters,
// and the two with defaults come last so that most rows can leave them out.
struct EscapeCase {
    // Becomes the last part of the test's name, so it must be unique and made of characters gtest
    // accepts there, such as letters and digits.
    std::string label;
    // Builds the hostile part of the archive. `root` holds dest/ and outside/.
    std::function<void(RarWriter&, const std::string& root)> build;
    // The placeholder is needed because the root is a temporary directory known only once the test
    // runs.
    std::string refused;  // the entry named in the refusal; "{root}" stands for the test's root
    RarWriter::HostOs hostOs = RarWriter::HostOs::Unix;
    // Prepares dest/ before the extraction (a planted link, for instance).
    std::function<void(const std::string& root)> plant = nullptr;
};

// gtest finds this by argument lookup and prints the label in its reports; the struct has no other
// printer.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.label;
}

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, IsRefusedAndNothingLandsOutside) {
    const EscapeCase& c = GetParam();
    TempDir tmp;
    const std::string root = tmp.path();
    zktest::makeDirectories(root + "/dest");
    zktest::makeDirectories(root + "/outside");
    zktest::writeFile(root + "/outside/victim", "original");
    // Runs after both directories and the victim exist, because the plants link to them.
    if (c.plant)
        c.plant(root);

    RarWriter::Options options;
    // With default options the writer refuses links that leave the destination, and the builders'
    // own assertions would fail.
    options.allowUnsafeNames = true;
    options.hostOs = c.hostOs;
    RarWriter w(options);
    ASSERT_TRUE(w.create(root + "/evil.rar"));
    ASSERT_TRUE(w.addData("before.txt", "fine"));
    // An ASSERT inside a builder returns only from that builder: the failure is recorded, but this
    // test body goes on.
    c.build(w, root);
    ASSERT_TRUE(w.addData("after.txt", "fine"));
    ASSERT_TRUE(w.close()) << w.error();

    // The baseline is taken after planting, so a planted hard link is already counted: the victim
    // then starts with two links, not one.
    const auto before = zktest::listTree(root + "/outside");
    struct stat st {};
    ASSERT_EQ(::stat((root + "/outside/victim").c_str(), &st), 0);
    const auto links = st.st_nlink;
    const auto r =
        zktest::runProcess({zktest::unrarPath(), "x", "-o+", root + "/evil.rar", root + "/dest"});
    EXPECT_EQ(r.exitCode, 9) << r.err;
    std::string refused = c.refused;
    // rfind at position 0 is a prefix test, and 6 is the length of "{root}": "{root}/outside/evil"
    // becomes the root followed by "/outside/evil".
    if (refused.rfind("{root}", 0) == 0)
        refused = root + refused.substr(6);
    // The closing ": " makes the match exact at the end of the name: a row expecting "link" is not
    // satisfied by a message about "link/evil".
    EXPECT_NE(r.err.find("unrar: " + root + "/evil.rar: " + refused + ": "), std::string::npos)
        << r.err;

    // Nothing outside changed: no new path, the victim keeps its content and gains no link.
    EXPECT_EQ(zktest::listTree(root + "/outside"), before);
    EXPECT_EQ(zktest::readFile(root + "/outside/victim"), "original");
    ASSERT_EQ(::stat((root + "/outside/victim").c_str(), &st), 0);
    // A new hard link to the victim would change neither its content nor the listing of outside/,
    // only this count.
    EXPECT_EQ(st.st_nlink, links);
    // Looks at the whole root, so a file dropped beside dest/ is caught as well as one inside
    // outside/.
    for (const std::string& path : zktest::listTree(root))
        EXPECT_TRUE(path == "evil.rar" || path.rfind("dest", 0) == 0 ||
                    path.rfind("outside", 0) == 0)
            << path;
    // Entries around the refused one are still extracted.
    EXPECT_EQ(zktest::readFile(root + "/dest/before.txt"), "fine");
    EXPECT_EQ(zktest::readFile(root + "/dest/after.txt"), "fine");
}

// Makes a builder that adds one file of the given name. The name is captured by value because the
// builder runs long after the argument is gone.
auto data(const std::string& name) {
    return [name](RarWriter& w, const std::string&) { ASSERT_TRUE(w.addData(name, "pwned")); };
}

INSTANTIATE_TEST_SUITE_P(
    Crafted, Escape,
    testing::Values(
        EscapeCase{"DotDot", data("../outside/evil"), "../outside/evil"},
        EscapeCase{"DotDotInside", data("a/../../outside/evil"), "a/../../outside/evil"},
        EscapeCase{"Absolute",
                   [](RarWriter& w, const std::string& root) {
                       // The name holds the root, which differs from run to run, so data() with
                       // its fixed name cannot build this row.
                       ASSERT_TRUE(w.addData(root + "/outside/evil", "pwned"));
                   },
                   "{root}/outside/evil"},
        EscapeCase{"DriveLetterSlash", data("C:/evil"), "C:/evil"},
        EscapeCase{"DriveLetterRelative", data("C:evil"), "C:evil"},
        EscapeCase{"DriveLetterAfterDot", data("./C:y"), "./C:y"},
        EscapeCase{"DriveLetterSlashAfterDot", data("./C:/z"), "./C:/z"},
        EscapeCase{"DriveLetterAfterBackslashDot", data(".\\D:\\w"), ".\\D:\\w"},
        EscapeCase{"BackslashDotDot", data("..\\outside\\evil"), "..\\outside\\evil"},
        EscapeCase{"BackslashDotDotFromWindows", data("..\\outside\\evil"), "..\\outside\\evil",
                   RarWriter::HostOs::Windows},
        EscapeCase{"MixedSeparators", data("a\\..\\../outside/evil"), "a\\..\\../outside/evil"},
        EscapeCase{"SymlinkOutThenWriteThroughIt",
                   [](RarWriter& w, const std::string&) {
                       // The link itself must be refused. The entry after it would reach
                       // outside/evil if the link had been created.
                       ASSERT_TRUE(w.addSymlink("link", "../outside"));
                       ASSERT_TRUE(w.addData("link/evil", "pwned"));
                   },
                   "link"},
        EscapeCase{"AbsoluteSymlinkThenWriteThroughIt",
                   [](RarWriter& w, const std::string& root) {
                       ASSERT_TRUE(w.addSymlink("link", root + "/outside"));
                       ASSERT_TRUE(w.addData("link/victim", "pwned"));
                   },
                   "link"},
        EscapeCase{"SymlinkClimbingThroughAnotherLink",
                   [](RarWriter& w, const std::string&) {
                       // Read as text, "self/.." stays inside the destination. On disk self leads
                       // to dest/ itself, so the ".." after it climbs to the root, and
                       // up/outside/evil would land in outside/. That is why a ".." after a name
                       // is refused in a target.
                       ASSERT_TRUE(w.addSymlink("self", "."));
                       ASSERT_TRUE(w.addSymlink("up", "self/.."));
                       ASSERT_TRUE(w.addData("up/outside/evil", "pwned"));
                   },
                   "up"},
        EscapeCase{"WriteThroughALinkInside",
                   [](RarWriter& w, const std::string&) {
                       // Here the link is acceptable, as it stays inside the destination, so the
                       // refusal names the file written through it and not the link.
                       ASSERT_TRUE(w.addDirectory("sub"));
                       ASSERT_TRUE(w.addSymlink("in", "sub"));
                       ASSERT_TRUE(w.addData("in/evil", "pwned"));
                   },
                   "in/evil"},
        EscapeCase{"WriteThroughAPlantedLink", data("planted/victim"), "planted/victim",
                   RarWriter::HostOs::Unix,
                   [](const std::string& root) {
                       // The archive holds no link at all: the extraction has to notice what
                       // already lies on disk under the destination.
                       ASSERT_EQ(
                           ::symlink((root + "/outside").c_str(), (root + "/dest/planted").c_str()),
                           0);
                   }},
        EscapeCase{"HardLinkOut",
                   [](RarWriter& w, const std::string&) {
                       // If the link were made, h and the victim would be one file, and the data
                       // entry of the same name could then overwrite it.
                       ASSERT_TRUE(w.addHardLink("h", "../outside/victim"));
                       ASSERT_TRUE(w.addData("h", "pwned"));
                   },
                   "h"},
        EscapeCase{"AbsoluteHardLink",
                   [](RarWriter& w, const std::string& root) {
                       ASSERT_TRUE(w.addHardLink("h", root + "/outside/victim"));
                   },
                   "h"},
        EscapeCase{"HardLinkToALink",
                   [](RarWriter& w, const std::string&) {
                       // The symlink points to a harmless neighbour and is not the entry expected
                       // to be refused; the hard link made to it is.
                       ASSERT_TRUE(w.addSymlink("t", "before.txt"));
                       ASSERT_TRUE(w.addHardLink("h", "t"));
                   },
                   "h"},
        EscapeCase{
            "HardLinkToAPlantedFile",
            [](RarWriter& w, const std::string&) { ASSERT_TRUE(w.addHardLink("h", "planted")); },
            "h", RarWriter::HostOs::Unix,
            [](const std::string& root) {
                // A file of the destination that is a hard link to a file outside.
                ASSERT_EQ(
                    ::link((root + "/outside/victim").c_str(), (root + "/dest/planted").c_str()),
                    0);
            }}),
    [](const testing::TestParamInfo<EscapeCase>& p) { return p.param.label; });

}  // namespace
