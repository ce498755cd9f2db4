/*
 * Checks the path helpers on plain strings first, then directory creation and the listing of files
 * by extension against real entries in a temporary directory that each test makes for itself.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zko/files.h"

namespace {

TEST(Paths, DirectoryPartJoinAndNativeSeparators) {
    // The cut is at the last separator of either kind and drops it, except for "/c.txt", where the
    // slash is the whole directory. A path ending in a separator loses only that.
    const std::pair<const char*, const char*> filePaths[] = {
        {"/a/b/c.txt", "/a/b"}, {"c.txt", ""},   {"/c.txt", "/"},
        {"a\\b\\c", "a\\b"},    {"a/b/", "a/b"}, {"", ""},
    };
    for (const auto& [path, directory] : filePaths)
        EXPECT_EQ(zko::getFilePath(path), directory) << path;

    struct Join {
        const char* directory;
        const char* name;
        const char* expected;
    };
    // Exactly one slash ends up between the two parts, however many were there: "/a//" and "/b"
    // give "/a/b". If either part is empty, the other comes back without an added slash.
    const Join joins[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"}, {"/a//", "/b", "/a/b"},
        {"", "b", "b"},        {"/a", "", "/a"},     {"/", "b", "/b"},
        {"a", "b/c", "a/b/c"}, {"a\\", "b", "a/b"},  {"", "", ""},
    };
    for (const Join& j : joins)
        EXPECT_EQ(zko::composeFullFileName(j.directory, j.name), j.expected)
            << j.directory << " + " << j.name;

    // Despite the name, backslashes become forward slashes. Each one is replaced by itself, so a
    // doubled backslash gives a doubled slash.
    EXPECT_EQ(zko::convertFileNameToWindowsStyle("a\\b/c\\\\d"), "a/b/c//d");
}

TEST(Paths, ExistenceAndDirectoryCreation) {
    zkt::TempDir dir;
    const std::string file = dir.write("f", "x");
    EXPECT_TRUE(zko::fileExists(file));
    // Directories count as existing too, so a true result does not prove that the path is a
    // regular file.
    EXPECT_TRUE(zko::fileExists(dir.path()));
    EXPECT_FALSE(zko::fileExists(dir.file("missing")));
    EXPECT_FALSE(zko::fileExists(""));

    const std::string nested = dir.file("x/y//z");
    EXPECT_TRUE(zko::makeDirectory(nested));
    struct stat st;
    // Fatal, because st holds nothing usable when stat fails.
    ASSERT_EQ(::stat(dir.file("x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(zko::makeDirectory(nested));  // exists already
    EXPECT_TRUE(zko::makeDirectory(dir.file("x/y/z/")));
    EXPECT_FALSE(zko::makeDirectory(dir.file("f/sub")));  // below a regular file
    EXPECT_FALSE(zko::makeDirectory(file));               // a file is not a directory
    EXPECT_FALSE(zko::makeDirectory(""));
}

TEST(Paths, FilesOfAnExtensionInByteOrder) {
    zkt::TempDir dir;
    // Only the first four names match: the extension is case-sensitive, has to be the last one,
    // needs a dot before it and must match in full.
    for (const char* name : {"b.component", "a.component", "B.component", "\xc3\xa9.component",
                             "c.Component", "d.component.bak", "component", "x.components"})
        dir.write(name, "");
    ASSERT_EQ(::mkdir(dir.file("e.component").c_str(), 0755), 0);         // a directory: not listed
    ASSERT_EQ(::symlink("missing", dir.file("f.component").c_str()), 0);  // dangling link

    // Sorted by unsigned byte value and not by locale: B is 0x42, a is 0x61, b is 0x62, and the
    // accented name starts with 0xC3.
    const std::vector<std::string> expected = {dir.file("B.component"), dir.file("a.component"),
                                               dir.file("b.component"),
                                               dir.file("\xc3\xa9.component")};
    EXPECT_EQ(zko::getAllFilesOfExternsion(dir.path(), "component"), expected);
    EXPECT_EQ(zko::getAllFilesOfExternsion(dir.path() + "/", "component"), expected);
    EXPECT_EQ(zko::getAllFilesOfExternsion(dir.path(), "bak"),
              std::vector<std::string>{dir.file("d.component.bak")});
    EXPECT_TRUE(zko::getAllFilesOfExternsion(dir.file("missing"), "component").empty());
    EXPECT_TRUE(zko::getAllFilesOfExternsion(dir.path(), "artifactlist").empty());
}

}  // namespace
