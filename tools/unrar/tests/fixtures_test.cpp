// The real archives made by the archiver: each good one unpacks to the tree bsdtar gives, each bad
// one fails, names the archive and the entry, and leaves nothing of the failed entry behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.h"

namespace {

using zktest::lines;
using zktest::TempDir;

// Ends with a slash because file names are appended directly. ZK_SOURCE_DIR has to be a string
// literal, since it is joined to the next one at compile time.
const std::string kData = ZK_SOURCE_DIR "/tools/unrar/tests/data/";

// Turns a uuencoded fixture back into an archive under tmp and returns its path. ASSERT cannot be
// used in a function that returns a value, so after a failed decode the path is still returned and
// the caller carries on.
std::string decode(const TempDir& tmp, const std::string& name) {
    const std::string out = tmp / name;
    EXPECT_TRUE(zktest::uudecodeFile(kData + name + ".uu", out)) << name;
    return out;
}

class GoodFixture : public testing::TestWithParam<const char*> {};

TEST_P(GoodFixture, ExtractsToTheTreeOfBsdtar) {
    TempDir tmp;
    const std::string archive = decode(tmp, GetParam());
    // The tool also names its destination the way the update service does: a trailing
    // backslash on an existing directory.
    zktest::makeDirectories(tmp / "unrar");
    // The literal ends in a single backslash. Were it taken as part of the name, the files would
    // miss the directory that is read back below.
    const auto ours =
        zktest::runProcess({zktest::unrarPath(), "x", "-o+", archive, tmp / "unrar\\"});
    ASSERT_EQ(ours.exitCode, 0) << ours.err;
    // Even a warning that leaves the exit code at 0 fails the test.
    EXPECT_EQ(ours.err, "");
    zktest::makeDirectories(tmp / "bsdtar");
    const auto theirs =
        zktest::runProcess({zktest::bsdtarPath(), "-x", "-f", archive, "-C", tmp / "bsdtar"});
    ASSERT_EQ(theirs.exitCode, 0) << theirs.err;

    const auto tree = zktest::readTree(tmp / "unrar");
    // Without this, two empty trees would compare as equal and pass.
    EXPECT_FALSE(tree.empty());
    EXPECT_EQ(tree, zktest::readTree(tmp / "bsdtar"));

    const auto test = zktest::runProcess({zktest::unrarPath(), "t", archive});
    EXPECT_EQ(test.exitCode, 0) << test.err;
    EXPECT_NE(test.out.find("All OK"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Real, GoodFixture,
    testing::Values("test_read_format_rar.rar", "test_read_format_rar_windows.rar",
                    "test_read_format_rar_unicode.rar", "test_read_format_rar_compress_normal.rar",
                    "test_read_format_rar_compress_best.rar", "test_read_format_rar5_stored.rar",
                    "test_read_format_rar5_compressed.rar",
                    "test_read_format_rar5_multiple_files.rar", "test_read_format_rar5_solid.rar",
                    "test_read_format_rar5_unicode.rar", "test_read_format_rar5_symlink.rar"));

struct BadCase {
    const char* file;
    int exitCode;
    // Listed in the order the tool reports them, because each message is compared with the entry
    // at the same index.
    std::vector<std::string> failedEntries;  // named on standard error, absent afterwards
    std::vector<std::string> goodEntries;    // the entries that are fine still come out
};

class BadFixture : public testing::TestWithParam<BadCase> {};

TEST_P(BadFixture, FailsNamingTheEntryAndLeavesNoPartialFile) {
    const BadCase& c = GetParam();
    TempDir tmp;
    const std::string archive = decode(tmp, c.file);
    // Testing must report the same exit code and the same failed entries as extracting, though
    // only "x" is given a destination.
    for (const char* command : {"x", "t"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {zktest::unrarPath(), command, archive};
        if (std::string(command) == "x")
            args.push_back(tmp / "out");
        const auto r = zktest::runProcess(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const auto errors = lines(r.err);
        // One line per failed entry and nothing else, so an extra message fails too.
        EXPECT_EQ(errors.size(), c.failedEntries.size()) << r.err;
        // Both bounds are needed: the size check above does not stop the test, and a differing
        // count would otherwise read past the shorter list.
        for (size_t i = 0; i < errors.size() && i < c.failedEntries.size(); ++i)
            EXPECT_EQ(errors[i].rfind("unrar: " + archive + ": " + c.failedEntries[i] + ": ", 0),
                      0u)
                << errors[i];
        EXPECT_EQ(r.out.find("All OK"), std::string::npos);
    }
    for (const std::string& e : c.failedEntries)
        EXPECT_FALSE(zktest::exists(tmp / "out/" + e)) << e;
    for (const std::string& e : c.goodEntries)
        EXPECT_TRUE(zktest::exists(tmp / "out/" + e)) << e;
}

// Exit code 2 goes with the encrypted archives and 3 with the damaged ones. The RAR 5 encrypted
// row mixes both kinds of entry: b.txt and d.txt fail while a.txt and c.txt must still come out.
INSTANTIATE_TEST_SUITE_P(
    Real, BadFixture,
    testing::Values(
        BadCase{"test_read_format_rar_encryption_data.rar", 2, {"foo.txt", "bar.txt"}, {}},
        BadCase{"test_read_format_rar5_encrypted.rar", 2, {"b.txt", "d.txt"}, {"a.txt", "c.txt"}},
        BadCase{"test_read_format_rar_invalid1.rar", 3, {"test"}, {}},
        BadCase{"test_read_format_rar5_truncated_huff.rar", 3, {"(first entry)"}, {}}));

// BadFixture checks messages only up to the entry's name; the reason that follows is checked here.
TEST(Fixtures, ErrorMessagesExplainTheCause) {
    TempDir tmp;
    const auto encrypted = zktest::runProcess(
        {zktest::unrarPath(), "t", decode(tmp, "test_read_format_rar5_encrypted.rar")});
    EXPECT_NE(encrypted.err.find("b.txt: encrypted entries are not supported"), std::string::npos)
        << encrypted.err;
    const auto truncated = zktest::runProcess(
        {zktest::unrarPath(), "t", decode(tmp, "test_read_format_rar_invalid1.rar")});
    EXPECT_NE(truncated.err.find("test: data error: "), std::string::npos) << truncated.err;
}

// libarchive does not check the CRC of stored entries; the tool does.
TEST(Fixtures, CorruptStoredDataIsDetected) {
    // The content is what the entry holds. Since it is stored uncompressed, the same text can be
    // found in the raw bytes of the archive.
    const struct {
        const char* file;
        const char* entry;
        const char* content;
    } cases[] = {
        {"test_read_format_rar.rar", "test.txt", "test text document"},
        {"test_read_format_rar5_stored.rar", "helloworld.txt", "hello libarchive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir tmp;
        std::string bytes = zktest::readFile(decode(tmp, c.file));
        const size_t at = bytes.find(c.content);
        // Must stop here, because the position is used as an index next.
        ASSERT_NE(at, std::string::npos);
        // Flips one bit and keeps the length: the "t" of "test text document" (0x74) becomes "T"
        // (0x54). Sizes and headers still agree, so only the CRC of the data can show the change.
        bytes[at] ^= 0x20;
        zktest::writeFile(tmp / "corrupt.rar", bytes);
        const auto r =
            zktest::runProcess({zktest::unrarPath(), "x", tmp / "corrupt.rar", tmp / "out"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find(std::string(c.entry) + ": data error: CRC mismatch"),
                  std::string::npos)
            << r.err;
        // The damaged file would have the right size, so a leftover could pass for a good one.
        EXPECT_FALSE(zktest::exists(tmp / "out/" + c.entry));
    }
}

// Names come out as UTF-8 whatever the caller's locale.
TEST(Fixtures, UnicodeNamesDoNotDependOnTheLocale) {
    TempDir tmp;
    const std::string archive = decode(tmp, "test_read_format_rar5_unicode.rar");
    // LC_ALL overrides the other locale settings, so the tool runs in the plain C locale.
    const auto r = zktest::runProcess({zktest::unrarPath(), "x", archive, tmp / "out"}, "",
                                      {"LC_ALL=C", "LANG=C"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(zktest::readFile(tmp / u8"out/👋🌎.txt"), "Hello, world!");
    // at() throws if the name is absent, which gtest reports as a failure. A link count of 2 shows
    // that the entry was extracted as a hard link and not as a separate copy.
    EXPECT_EQ(zktest::readTree(tmp / "out").at(u8"Ⓗⓐⓡⓓ Ⓛⓘⓝⓚ.txt").links, 2u);
}

}  // namespace
