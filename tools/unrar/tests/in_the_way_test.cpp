// What an extracted file meets on disk: whatever lies at its name or its directories' names is
// replaced as the disk writer replaces it or refused, and nothing is ever written through a
// symbolic link.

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

// One row of the table: plant alters the prepared tree, then the run must end with exitCode. An
// empty error selects the checks of a successful extraction; any other text is compared with the
// whole of stderr, so a second message would fail the case.
struct InTheWayCase {
    std::string label;
    // Prepares root/dest (root/outside/victim exists) before "a/b/file.txt" is extracted.
    std::function<void(const std::string& root)> plant;
    int exitCode;
    std::string error;  // the reason after "a/b/file.txt: ", empty for none
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label; without it a
// failing case would show the raw bytes of the struct.
void PrintTo(const InTheWayCase& c, std::ostream* os) {
    *os << c.label;
}

class InTheWay : public testing::TestWithParam<InTheWayCase> {};

TEST_P(InTheWay, IsReplacedOrRefused) {
    const InTheWayCase& c = GetParam();
    TempDir tmp;
    const std::string root = tmp.path();
    zktest::makeDirectories(root + "/dest/a/b");
    zktest::makeDirectories(root + "/outside");
    zktest::writeFile(root + "/outside/victim", "original");
    c.plant(root);
    RarWriter w;
    ASSERT_TRUE(w.create(root + "/a.rar"));
    ASSERT_TRUE(w.addData("a/b/file.txt", "new", 0640));
    ASSERT_TRUE(w.addData("after.txt", "fine"));
    ASSERT_TRUE(w.close()) << w.error();
    // Taken after plant() and before the run, so the comparison at the end sees only what the
    // extraction did. Comparing the whole tree catches a changed victim as well as a newly created
    // file.
    const auto outside = zktest::readTree(root + "/outside");

    // The mask can be read only by setting it, so the next call puts it back before the child
    // process inherits it.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    const auto r = zktest::runProcess({zktest::unrarPath(), "x", root + "/a.rar", root + "/dest"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.error.empty()) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(zktest::readFile(root + "/dest/a/b/file.txt"), "new");
        struct stat st {};
        // lstat, not stat: a link left at the name must show up as a link and not as the file it
        // leads to.
        ASSERT_EQ(::lstat((root + "/dest/a/b/file.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The archived mode passes through the mask: under 0022 the file stays 0640, under 0077 it
        // becomes 0600.
        EXPECT_EQ(st.st_mode & 07777, 0640u & ~umask);
    } else {
        EXPECT_EQ(r.err, "unrar: " + root + "/a.rar: a/b/file.txt: " + c.error + "\n");
    }
    EXPECT_EQ(zktest::readTree(root + "/outside"), outside);
    // Checked for both outcomes: a refused entry must not keep the one after it from being
    // extracted.
    EXPECT_EQ(zktest::readFile(root + "/dest/after.txt"), "fine");
}

// ASSERT_EQ needs a void function and leaves only this helper, so a failed symlink marks the test
// as failed but lets it run on.
void link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, InTheWay,
    testing::Values(
        InTheWayCase{"Nothing", [](const std::string&) {}, 0, ""},
        InTheWayCase{"MissingDirectories",
                     [](const std::string& root) { zktest::removeTree(root + "/dest/a"); }, 0, ""},
        InTheWayCase{"OldFile",
                     [](const std::string& root) {
                         // Longer than the new content, so writing in place without truncating
                         // would leave a tail.
                         zktest::writeFile(root + "/dest/a/b/file.txt", "old, and longer");
                     },
                     0, ""},
        InTheWayCase{"LinkToAFileOutside",
                     [](const std::string& root) {
                         link(root + "/outside/victim", root + "/dest/a/b/file.txt");
                     },
                     0, ""},
        InTheWayCase{"DanglingLink",
                     [](const std::string& root) {
                         // Resolved from dest/a/b, three steps up reach root, so the target is
                         // root/outside/new, which does not exist. Opening it for creation through
                         // the link would make that file.
                         link("../../../outside/new", root + "/dest/a/b/file.txt");
                     },
                     0, ""},
        InTheWayCase{
            "EmptyDirectory",
            [](const std::string& root) { zktest::makeDirectories(root + "/dest/a/b/file.txt"); },
            0, ""},
        InTheWayCase{"DirectoryWithContent",
                     [](const std::string& root) {
                         zktest::makeDirectories(root + "/dest/a/b/file.txt");
                         zktest::writeFile(root + "/dest/a/b/file.txt/kept", "kept");
                     },
                     9, "cannot create: Can't replace existing directory with non-directory"},
        InTheWayCase{"FileAsADirectory",
                     [](const std::string& root) {
                         zktest::removeTree(root + "/dest/a/b");
                         zktest::writeFile(root + "/dest/a/b", "a file");
                     },
                     9, "cannot create: a/b is not a directory"},
        InTheWayCase{"LinkAsADirectory",
                     [](const std::string& root) {
                         // The target exists and is a directory, so following the link would
                         // succeed and put b/file.txt into outside.
                         zktest::removeTree(root + "/dest/a");
                         link(root + "/outside", root + "/dest/a");
                     },
                     9, "cannot create: Cannot extract through symlink a"},
        InTheWayCase{"LinkInsideAsADirectory",
                     [](const std::string& root) {
                         zktest::removeTree(root + "/dest/a/b");
                         zktest::makeDirectories(root + "/dest/c");
                         // The link leads from dest/a to dest/c, still inside the destination, and
                         // is refused all the same: what counts is that it is a link, not where it
                         // ends.
                         link("../c", root + "/dest/a/b");
                     },
                     9, "cannot create: Cannot extract through symlink a/b"}),
    [](const testing::TestParamInfo<InTheWayCase>& p) { return p.param.label; });

// A directory held open for the files in it is let go when another entry replaces it: the
// first file of "e" fails its CRC and is removed, the empty "e" is replaced by a link, and the
// next file of "e" is refused, not written into the removed directory.
TEST(InTheWayDuringTheRun, ADirectoryReplacedByALinkIsNotWrittenInto) {
    TempDir tmp;
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar"));
    ASSERT_TRUE(w.addData("e/f", "CORRUPTME"));
    ASSERT_TRUE(w.addSymlink("e", "."));
    ASSERT_TRUE(w.addData("e/g", "through the link"));
    ASSERT_TRUE(w.close()) << w.error();
    std::string archive = zktest::readFile(tmp / "a.rar");
    const size_t at = archive.find("CORRUPTME");
    ASSERT_NE(at, std::string::npos);
    // The stored checksum stays as it was, so one changed byte is enough for a CRC mismatch.
    archive[at] = 'X';
    zktest::writeFile(tmp / "a.rar", archive);

    const auto r = zktest::runProcess({zktest::unrarPath(), "x", tmp / "a.rar", tmp / "dest"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find(": e/g: cannot create: Cannot extract through symlink e\n"),
              std::string::npos)
        << r.err;
    // The link leads to the directory it lies in, so writing e/g through it would appear as
    // dest/g; a lone "e" shows that neither this nor e/f is left.
    EXPECT_EQ(zktest::listTree(tmp / "dest"), std::vector<std::string>{"e"});
}

}  // namespace
