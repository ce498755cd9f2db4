// Archives whose headers lie about their data, and names that would break the tool's messages.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crc32.h"
#include "message_text.h"
#include "rar4_stored.h"
#include "rar_writer.h"
#include "tool_test_support.h"

namespace {

using zktest::runProcess;
using zktest::TempDir;

void putVint(std::string& out, uint64_t value) {
    for (; value >= 0x80; value >>= 7)
        out.push_back(char((value & 0x7F) | 0x80));
    out.push_back(char(value));
}

void putLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

std::string rar5Block(const std::string& body) {
    std::string sized;
    putVint(sized, body.size());
    sized += body;
    std::string block;
    putLe(block, zkrar::crc32Update(0, sized.data(), sized.size()), 4);
    return block + sized;
}

// A RAR 5 archive of one stored file whose header gives `unpackedSize` while its data area holds
// `data` (with the data's own CRC, so only the size lies). `archiveFlags` 0x0004 marks the
// archive solid. Every header CRC is right.
std::string lyingRar5(const std::string& data, uint64_t unpackedSize, uint64_t archiveFlags = 0) {
    std::string archive("Rar!\x1A\x07\x01\x00", 8);
    std::string main;
    putVint(main, 1);  // main header
    putVint(main, 0);
    putVint(main, archiveFlags);
    archive += rar5Block(main);
    std::string file;
    putVint(file, 2);     // file header
    putVint(file, 0x02);  // with a data area
    putVint(file, data.size());
    putVint(file, 0x06);  // modification time and CRC32
    putVint(file, unpackedSize);
    putVint(file, 0100644);
    putLe(file, 946684800, 4);
    putLe(file, zkrar::crc32Update(0, data.data(), data.size()), 4);
    putVint(file, 0);  // stored
    putVint(file, 1);  // Unix
    putVint(file, 8);
    file += "huge.bin";
    archive += rar5Block(file) + data;
    std::string end;
    putVint(end, 5);
    putVint(end, 0);
    putVint(end, 0);
    return archive + rar5Block(end);
}

// A zip archive of one stored file, its local and central headers both giving `unpackedSize`.
std::string lyingZip(const std::string& data, uint32_t unpackedSize) {
    const std::string name = "huge.bin";
    const uint32_t crc = zkrar::crc32Update(0, data.data(), data.size());
    auto common = [&](std::string& out) {
        putLe(out, 10, 2);  // version needed
        putLe(out, 0, 2);   // flags
        putLe(out, 0, 2);   // stored
        putLe(out, 0, 4);   // DOS time and date
        putLe(out, crc, 4);
        putLe(out, data.size(), 4);
        putLe(out, unpackedSize, 4);
        putLe(out, name.size(), 2);
        putLe(out, 0, 2);  // extra field
    };
    std::string zip = "PK\x03\x04";
    common(zip);
    zip += name + data;
    const size_t central = zip.size();
    zip += "PK\x01\x02";
    putLe(zip, 0x031E, 2);  // made by: Unix
    common(zip);
    putLe(zip, 0, 2);  // comment
    putLe(zip, 0, 2);  // disk
    putLe(zip, 0, 2);  // internal attributes
    putLe(zip, uint64_t(0100644) << 16, 4);
    putLe(zip, 0, 4);  // local header offset
    zip += name;
    const size_t centralSize = zip.size() - central;
    zip += "PK\x05\x06";
    putLe(zip, 0, 4);
    putLe(zip, 1, 2);
    putLe(zip, 1, 2);
    putLe(zip, centralSize, 4);
    putLe(zip, central, 4);
    putLe(zip, 0, 2);
    return zip;
}

// libarchive cannot read a second RAR 4 header of a name it has just read: the entry is named
// and the reason given (it was "unsupported entry type (device, pipe or socket)" for an entry
// without a name), and the entries after it still come out.
TEST(Rar4SameName, SecondEntryOfANameIsReportedByName) {
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> entries;
    } cases[] = {
        {"two files", {{"a.txt", "first"}, {"a.txt", "second"}, {"b.txt", "bee"}}},
        {"a directory and a file", {{"a.txt/", ""}, {"a.txt", "file"}, {"b.txt", "bee"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        zktest::writeFile(tmp / "same.rar", zkrar4::archive(c.entries));
        for (const char* command : {"x", "t", "l"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> argv = {zktest::unrarPath(), command, tmp / "same.rar"};
            if (std::string(command) == "x")
                argv.push_back(tmp / "out");
            const auto r = runProcess(argv);
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_EQ(r.err, "unrar: " + tmp / "same.rar" +
                                 ": a.txt: unsupported: a second entry of the same name in a "
                                 "RAR 4 archive\n");
        }
        EXPECT_EQ(zktest::readFile(tmp / "out/b.txt"), "bee");
    }
    TempDir tmp;
    zktest::writeFile(tmp / "fine.rar", zkrar4::archive({{"a.txt", "first"}, {"b.txt", "bee"}}));
    const auto r = runProcess({zktest::unrarPath(), "x", tmp / "fine.rar", tmp / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(zktest::readFile(tmp / "out/a.txt"), "first");
}

// The size in the header is the file's size: an entry whose data does not come to it fails as
// a data error and leaves no file (before, a sparse file of the claimed size stayed behind).
TEST(HostileSizes, DataThatDoesNotComeToTheHeaderSizeFails) {
    const std::string few = "few bytes";
    const struct {
        const char* label;
        const char* file;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"stored RAR 5 claiming 1 GiB", "a.rar", lyingRar5(few, uint64_t(1) << 30),
         "data error: the stored data does not have the size the header gives"},
        {"stored RAR 5 claiming less", "b.rar", lyingRar5(few, 3),
         "data error: the stored data does not have the size the header gives"},
        {"stored RAR 5, solid, claiming 1 GiB", "c.rar", lyingRar5(few, uint64_t(1) << 30, 0x0004),
         "data error: the stored data does not have the size the header gives"},
        {"stored zip claiming 1 GiB", "d.zip", lyingZip(few, 1u << 30),
         "data error: the data ends before the size the header gives"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        zktest::writeFile(tmp / c.file, c.bytes);
        for (const char* command : {"x", "t"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> argv = {zktest::unrarPath(), command, tmp / c.file};
            if (std::string(command) == "x")
                argv.push_back(tmp / "out");
            const auto r = runProcess(argv);
            EXPECT_EQ(r.exitCode, 3) << r.err;
            EXPECT_NE(r.err.find(tmp / c.file + ": huge.bin: " + c.reason), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("All OK"), std::string::npos) << r.out;
        }
        EXPECT_FALSE(zktest::exists(tmp / "out/huge.bin"));
    }
    // The same archives with honest sizes extract.
    TempDir tmp;
    zktest::writeFile(tmp / "a.rar", lyingRar5(few, few.size()));
    zktest::writeFile(tmp / "c.rar", lyingRar5(few, few.size(), 0x0004));
    zktest::writeFile(tmp / "d.zip", lyingZip(few, uint32_t(few.size())));
    for (const char* file : {"a.rar", "c.rar", "d.zip"}) {
        const auto r = runProcess({zktest::unrarPath(), "x", tmp / file, tmp / file + ".out"});
        EXPECT_EQ(r.exitCode, 0) << file << ": " << r.err;
        EXPECT_EQ(zktest::readFile(tmp / file + ".out/huge.bin"), few) << file;
    }
}

// A sparse tar file may end in a hole: it is not short of data.
TEST(HostileSizes, SparseFileEndingInAHoleKeepsItsSize) {
    TempDir tmp;
    zktest::makeDirectories(tmp / "src");
    zktest::writeFile(tmp / "src/sparse", "head");
    ASSERT_EQ(::truncate((tmp / "src/sparse").c_str(), 4 << 20), 0);
    ASSERT_EQ(runProcess({zktest::bsdtarPath(), "--format", "pax", "-cf", tmp / "s.tar", "-C",
                          tmp / "src", "sparse"})
                  .exitCode,
              0);
    const auto r = runProcess({zktest::unrarPath(), "x", tmp / "s.tar", tmp / "out"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(zktest::readFile(tmp / "out/sparse"), zktest::readFile(tmp / "src/sparse"));
}

// An old-format (odc) cpio header: entries of one inode number are hard links to the first.
std::string odcEntry(const std::string& name, unsigned inode, unsigned links, uint64_t size,
                     const std::string& data, unsigned mode = 0100644) {
    char header[77];
    std::snprintf(header, sizeof header, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011llo", 0u,
                  inode, mode, 0u, 0u, links, 0u, 0u, unsigned(name.size() + 1),
                  static_cast<unsigned long long>(size));
    return std::string(header, 76) + name + '\0' + data;
}

std::string odcTrailer() {
    return odcEntry("TRAILER!!!", 0, 1, 0, "");
}

// A hard link may only point to what its target's last entry made: here a symbolic link that
// replaced the file of the same name.
TEST(HardLinks, TargetReplacedByALaterEntryIsRefused) {
    TempDir tmp;
    zktest::writeFile(tmp / "replaced.cpio", odcEntry("a", 7, 2, 3, "abc") +
                                                 odcEntry("a", 9, 1, 1, "x", 0120777) +
                                                 odcEntry("h", 7, 2, 0, "") + odcTrailer());
    for (const char* command : {"x", "t"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> argv = {zktest::unrarPath(), command, tmp / "replaced.cpio"};
        if (std::string(command) == "x")
            argv.push_back(tmp / "out");
        const auto r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 9) << r.err;
        EXPECT_EQ(r.err, "unrar: " + tmp / "replaced.cpio" +
                             ": h: refused: the hard link's target a is not a file extracted "
                             "from this archive\n");
    }
    EXPECT_EQ(zktest::readTree(tmp / "out"),
              (std::map<std::string, zktest::Node>{{"a", {'l', "x"}}}));
}

// A hard link carrying data follows the size rule of regular files and leaves the earlier file
// as it was when its data fails (before, a 161-byte archive made a 1 GiB sparse file of both).
TEST(HardLinks, LinkWithDataThatDoesNotComeToItsSizeFailsAndLeavesTheFile) {
    TempDir tmp;
    const std::string bytes =
        odcEntry("a", 5, 2, 3, "abc") + odcEntry("b", 5, 2, uint64_t(1) << 30, "XY");
    ASSERT_EQ(bytes.size(), 161u);
    zktest::writeFile(tmp / "big.cpio", bytes);
    for (const char* command : {"x", "t"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> argv = {zktest::unrarPath(), command, tmp / "big.cpio"};
        if (std::string(command) == "x")
            argv.push_back(tmp / "out");
        const auto r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find(tmp / "big.cpio: b: data error:"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("All OK"), std::string::npos) << r.out;
    }
    EXPECT_EQ(zktest::listTree(tmp / "out"), std::vector<std::string>{"a"});
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "out/a").c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(zktest::readFile(tmp / "out/a"), "abc");
}

// Hard links with data, as bsdtar writes a file named twice whose inode has a second name on
// disk: a link to itself, and a link whose data is the file's content. Every entry extracts.
TEST(HardLinks, LinksCarryingDataExtractAndLaterEntriesToo) {
    TempDir tmp;
    zktest::makeDirectories(tmp / "src");
    zktest::writeFile(tmp / "src/f", "hello\n");
    ASSERT_EQ(::link((tmp / "src/f").c_str(), (tmp / "src/f2").c_str()), 0);
    zktest::writeFile(tmp / "src/g", "gee\n");
    ASSERT_EQ(runProcess({zktest::bsdtarPath(), "--format", "odc", "-cf", tmp / "self.cpio", "-C",
                          tmp / "src", "f", "f", "g"})
                  .exitCode,
              0);
    ASSERT_EQ(runProcess({zktest::bsdtarPath(), "--format", "odc", "-cf", tmp / "two.cpio", "-C",
                          tmp / "src", "f", "f2", "g"})
                  .exitCode,
              0);
    // Crafted: the link's data differs from the file's and becomes the content of both names.
    zktest::writeFile(tmp / "new.cpio", odcEntry("a", 7, 2, 3, "old") +
                                            odcEntry("b", 7, 2, 3, "new") +
                                            odcEntry("c", 8, 1, 1, "c") + odcTrailer());
    const struct {
        const char* archive;
        std::map<std::string, zktest::Node> tree;
    } cases[] = {
        {"self.cpio", {{"f", {'f', "hello\n"}}, {"g", {'f', "gee\n"}}}},
        {"two.cpio",
         {{"f", {'f', "hello\n", false, 2}},
          {"f2", {'f', "hello\n", false, 2}},
          {"g", {'f', "gee\n"}}}},
        {"new.cpio",
         {{"a", {'f', "new", false, 2}}, {"b", {'f', "new", false, 2}}, {"c", {'f', "c"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string out = tmp / (std::string(c.archive) + ".out");
        const auto r = runProcess({zktest::unrarPath(), "x", tmp / c.archive, out});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("All OK"), std::string::npos) << r.out;
        EXPECT_EQ(zktest::readTree(out), c.tree);
        const auto t = runProcess({zktest::unrarPath(), "t", tmp / c.archive});
        EXPECT_EQ(t.exitCode, 0) << t.err;
    }
}

// Names and link targets of RAR 5 archives keep their bytes: a decomposed name is not composed
// on its way to the disk (libarchive composes them when it converts names to the locale's form).
TEST(UnicodeNames, DecomposedNamesKeepTheirBytes) {
    TempDir tmp;
    const std::string decomposed = "e\xCC\x81t\xC3\xA9";  // e + combining acute, then a composed e
    zkrar::RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar"));
    ASSERT_TRUE(w.addDirectory(decomposed));
    ASSERT_TRUE(w.addData(decomposed + "/" + decomposed, "nfd"));
    ASSERT_TRUE(w.addSymlink("link", decomposed + "/" + decomposed));
    ASSERT_TRUE(w.addHardLink("hard", decomposed + "/" + decomposed));
    ASSERT_TRUE(w.close()) << w.error();
    const auto r = runProcess({zktest::unrarPath(), "x", tmp / "a.rar", tmp / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::map<std::string, zktest::Node> expected = {
        {decomposed, {'d', ""}},
        {decomposed + "/" + decomposed, {'f', "nfd", false, 2}},
        {"link", {'l', decomposed + "/" + decomposed}},
        {"hard", {'f', "nfd", false, 2}},
    };
    EXPECT_EQ(zktest::readTree(tmp / "out"), expected);
    const auto l = runProcess({zktest::unrarPath(), "l", tmp / "a.rar"});
    EXPECT_NE(l.out.find("link -> " + decomposed + "/" + decomposed), std::string::npos) << l.out;
}

// Control characters in names reach no message raw: each message stays one line, and the name
// is shown quoted with escapes.
TEST(ControlCharacters, NamesAreEscapedInEveryMessage) {
    TempDir tmp;
    zkrar::RarWriter::Options options;
    options.allowUnsafeNames = true;
    zkrar::RarWriter w(options);
    ASSERT_TRUE(w.create(tmp / "names.rar"));
    ASSERT_TRUE(w.addData("line\nbreak.txt", "one"));
    ASSERT_TRUE(w.addData("clear\x1b[2J.txt", "two"));
    ASSERT_TRUE(w.addSymlink("link", "to\rhere"));
    ASSERT_TRUE(w.addData("../up\nthere", "refused"));
    ASSERT_TRUE(w.addHardLink("hard", "no\tsuch"));
    ASSERT_TRUE(w.close()) << w.error();

    const std::vector<std::string> expected = {"\"line\\x0Abreak.txt\"", "\"clear\\x1B[2J.txt\"",
                                               "\"to\\x0Dhere\"", "\"../up\\x0Athere\": refused",
                                               "\"no\\x09such\""};
    for (const char* command : {"x", "t", "l"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> argv = {zktest::unrarPath(), command, tmp / "names.rar"};
        if (std::string(command) == "x")
            argv.push_back(tmp / "out");
        const auto r = runProcess(argv);
        const std::string all = r.out + r.err;
        for (char c : all)
            EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
        // Every line is one message: from the tool (stderr) or a listing or progress line.
        for (const std::string& line : zktest::lines(r.err))
            EXPECT_EQ(line.rfind("unrar: " + tmp / "names.rar" + ": ", 0), 0u) << line;
        EXPECT_NE(all.find(expected[0]), std::string::npos) << all;
        EXPECT_NE(all.find(expected[1]), std::string::npos) << all;
        if (std::string(command) == "l") {  // only the listing shows link targets
            EXPECT_NE(all.find(expected[2]), std::string::npos) << all;
        }
        if (std::string(command) != "l") {  // listing refuses nothing
            EXPECT_NE(all.find(expected[3]), std::string::npos) << all;
            EXPECT_NE(all.find(expected[4]), std::string::npos) << all;
        }
    }
    // The files themselves keep their names.
    EXPECT_EQ(zktest::readFile(tmp / "out/line\nbreak.txt"), "one");
}

TEST(ControlCharacters, DisplayNames) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"back\\slash and \"quotes\"", "back\\slash and \"quotes\""},  // nothing to escape
        {"\"starts with a quote", "\"\\\"starts with a quote\""},
        {"tab\there", "\"tab\\x09here\""},
        {"del\x7f", "\"del\\x7F\""},
        {"c1 \xc2\x9b", "\"c1 \\xC2\\x9B\""},    // CSI in UTF-8
        {u8"ünïcödé \\ \"", u8"ünïcödé \\ \""},  // printable stays
        {"nl\n\\ \"", "\"nl\\x0A\\\\ \\\"\""},   // quoted: \ and " escaped
    };
    for (const auto& c : cases)
        EXPECT_EQ(zkunrar::displayName(c.name), c.shown) << c.name;
    EXPECT_EQ(zkunrar::escapeControls("a\nb\x1b"), "a\\x0Ab\\x1B");
}

}  // namespace
