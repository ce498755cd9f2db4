/*
 * Checks the RAR 5 writer from outside: archives are built in scratch directories, unpacked or
 * listed by the extraction tool and bsdtar, and compared with the tree that was put in. Other
 * tests compare archives byte for byte, to show that the output depends neither on the clock nor
 * on the buffer size. The refusal tests drive a writer into its failed state and look for the
 * reason in error(), and several also check that the partial archive is gone. Each writer follows
 * the order create(), add...(), close(), except where a failure or an early destruction is the
 * point.
 */
#include "rar_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "crc32.h"
#include "tool_test_support.h"

namespace {

using zkrar::RarWriter;
using zktest::Node;
using zktest::TempDir;

// Every byte value once, so the content holds NUL, line ends and bytes that are not UTF-8.
// Handling it as text anywhere on the way would change it.
std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(char(i));
    return s;
}

// Larger than the writer's copy buffer and not a multiple of it.
std::string bigContent() {
    // 3158073 bytes: three full pieces of the 1 MiB copy buffer, then a short one of 12345 bytes.
    std::string s(3 * 1024 * 1024 + 12345, '\0');
    // The seed is fixed, so each call gives the same bytes and a test can call this again for the
    // expected content instead of keeping a copy.
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles.
        c = char(x >> 24);
    }
    return s;
}

TEST(Crc32, MatchesTheStandardCheckValueInAnyPieces) {
    const std::string text = "123456789";
    EXPECT_EQ(zkrar::crc32Update(0, text.data(), text.size()), 0xCBF43926u);
    // The CRC of the first piece is the starting value for the second. The cuts at 0 and 9 leave
    // one piece empty, which must not change the result.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        const uint32_t head = zkrar::crc32Update(0, text.data(), cut);
        EXPECT_EQ(zkrar::crc32Update(head, text.data() + cut, text.size() - cut), 0xCBF43926u);
    }
    const std::string big = bigContent();
    // A thousand updates of one byte against one update of a thousand bytes: the length of the
    // pieces must not matter.
    uint32_t bytewise = 0;
    for (char c : big.substr(0, 1000))
        bytewise = zkrar::crc32Update(bytewise, &c, 1);
    EXPECT_EQ(bytewise, zkrar::crc32Update(0, big.data(), 1000));
}

// Writes one archive of every kind of entry and unpacks it with the extraction tool and with
// bsdtar: both must give exactly the tree that was put in.
TEST(RarWriter, RoundTripThroughUnrarAndBsdtar) {
    TempDir tmp;
    zktest::writeFile(tmp / "big.bin", bigContent());
    zktest::writeFile(tmp / "tool", "#!/bin/sh\necho hi\n");
    ::chmod((tmp / "tool").c_str(), 0755);
    // A file without data still needs a valid header and CRC, and the entries after it must stay
    // readable.
    zktest::writeFile(tmp / "empty", "");

    const std::string archive = tmp / "a.rar";
    RarWriter w;
    ASSERT_TRUE(w.create(archive)) << w.error();
    ASSERT_TRUE(w.addDirectory("bin"));
    // No mode is given, so it comes from the source: the 0755 set above makes the unpacked file
    // executable, as `expected` demands.
    ASSERT_TRUE(w.addFile("bin/tool", tmp / "tool"));
    ASSERT_TRUE(w.addFile("data/big.bin", tmp / "big.bin"));  // parent without its own entry
    ASSERT_TRUE(w.addFile("data/empty", tmp / "empty"));
    ASSERT_TRUE(w.addData("data/bytes", allBytes()));
    ASSERT_TRUE(w.addDirectory(u8"Ünïcödé 目录"));
    ASSERT_TRUE(w.addData(u8"Ünïcödé 目录/файл 👋.txt", "unicode\n"));
    ASSERT_TRUE(w.addDirectory("empty dir"));
    ASSERT_TRUE(w.addSymlink("bin/link", "tool"));
    ASSERT_TRUE(w.addSymlink("bin/datalink", "../data/bytes"));
    // The target has to be in the archive already, so this must come after "data/bytes". Both
    // names then show a link count of 2.
    ASSERT_TRUE(w.addHardLink("data/hard", "data/bytes"));
    ASSERT_TRUE(w.close()) << w.error();

    // "data" is listed although no entry was added for it: the unpacking tools make the missing
    // parent themselves.
    std::map<std::string, Node> expected = {
        {"bin", {'d', "", false, 1}},
        {"bin/tool", {'f', "#!/bin/sh\necho hi\n", true, 1}},
        {"bin/link", {'l', "tool", false, 1}},
        {"bin/datalink", {'l', "../data/bytes", false, 1}},
        {"data", {'d', "", false, 1}},
        {"data/big.bin", {'f', bigContent(), false, 1}},
        {"data/empty", {'f', "", false, 1}},
        {"data/bytes", {'f', allBytes(), false, 2}},
        {"data/hard", {'f', allBytes(), false, 2}},
        {u8"Ünïcödé 目录", {'d', "", false, 1}},
        {u8"Ünïcödé 目录/файл 👋.txt", {'f', "unicode\n", false, 1}},
        {"empty dir", {'d', "", false, 1}},
    };
    const auto unrar = zktest::runProcess({zktest::unrarPath(), "x", "-o+", archive, tmp / "u"});
    // Not an ASSERT, so that bsdtar's result is still seen when this tool fails.
    EXPECT_EQ(unrar.exitCode, 0) << unrar.err;
    EXPECT_EQ(zktest::readTree(tmp / "u"), expected);

    // bsdtar changes into the directory given with -C, so that directory must exist first.
    zktest::makeDirectories(tmp / "b");
    const auto bsdtar =
        zktest::runProcess({zktest::bsdtarPath(), "-x", "-f", archive, "-C", tmp / "b"});
    ASSERT_EQ(bsdtar.exitCode, 0) << bsdtar.err;
    EXPECT_EQ(zktest::readTree(tmp / "b"), expected);
}

TEST(RarWriter, SameCallsGiveSameBytes) {
    TempDir tmp;
    // Both archives come from the same calls and differ only in their path, which must not leak
    // into the bytes.
    auto make = [&](const std::string& path) {
        RarWriter w;
        EXPECT_TRUE(w.create(path));
        EXPECT_TRUE(w.addDirectory("d"));
        EXPECT_TRUE(w.addData("d/f", "content"));
        EXPECT_TRUE(w.addSymlink("l", "d/f"));
        EXPECT_TRUE(w.close());
    };
    make(tmp / "1.rar");
    ::sleep(1);  // a clock in the output would show now
    make(tmp / "2.rar");
    EXPECT_EQ(zktest::readFile(tmp / "1.rar"), zktest::readFile(tmp / "2.rar"));

    // Entries carry the fixed default time, not the sources' or the clock's.
    ::setenv("TZ", "UTC", 1);
    const auto list = zktest::runProcess({zktest::bsdtarPath(), "-tv", "-f", tmp / "1.rar"});
    // 946684800 seconds is midnight UTC on this date. For a date this old bsdtar prints the year
    // in place of the time of day.
    EXPECT_NE(list.out.find("Jan  1  2000 d/f"), std::string::npos) << list.out;
}

// An archive kept in memory and written in one piece, or written out as it goes with large files
// streamed: the same bytes, and the observer sees each file's data either way.
TEST(RarWriter, InMemoryOrStreamedGivesTheSameBytes) {
    TempDir tmp;
    zktest::writeFile(tmp / "big.bin", bigContent());
    zktest::writeFile(tmp / "small", "small\n");
    zktest::writeFile(tmp / "empty", "");
    // Appends whatever it is given, so the comparison holds whether a file arrives in one piece or
    // in several.
    struct Collect : RarWriter::DataObserver {
        void data(const void* bytes, size_t size) override {
            seen.append(static_cast<const char*>(bytes), size);
        }
        std::string seen;
    };
    // With 0 nothing of size is kept back; with 100 the 6-byte file is read in one piece while the
    // big one is streamed; the default of 4 MiB and 64 MiB both hold the whole archive.
    const size_t sizes[] = {0, 100, RarWriter::Options().bufferBytes, size_t(64) << 20};
    std::string first;
    for (const size_t buffer : sizes) {
        SCOPED_TRACE(buffer);
        RarWriter::Options options;
        options.bufferBytes = buffer;
        RarWriter w(options);
        const std::string path = tmp / ("a" + std::to_string(buffer) + ".rar");
        ASSERT_TRUE(w.create(path));
        Collect observer;
        for (const char* name : {"small", "big.bin", "empty"}) {
            ASSERT_TRUE(w.addFile(name, tmp / name, -1, &observer)) << w.error();
            EXPECT_EQ(observer.seen, zktest::readFile(tmp / name)) << name;
            // The same observer serves all three files, so it is emptied for the next comparison.
            observer.seen.clear();
        }
        ASSERT_TRUE(w.addData("data", allBytes()));
        ASSERT_TRUE(w.close()) << w.error();
        const std::string bytes = zktest::readFile(path);
        // The first buffer size sets the reference that the other three are compared with.
        if (first.empty())
            first = bytes;
        EXPECT_EQ(bytes, first);
        // Whole only when it never left memory before the end (the archive is about 3.2 MB).
        const std::string* whole = w.wholeArchive();
        // Null for 0 and 100, set for the two sizes that are larger than the archive.
        EXPECT_EQ(whole != nullptr, buffer >= bytes.size()) << buffer;
        if (whole) {
            EXPECT_EQ(*whole, bytes);
        }
    }
    // One archive is enough here, since all four were just found to be equal.
    const auto unrar = zktest::runProcess({zktest::unrarPath(), "t", tmp / "a0.rar"});  // streamed
    EXPECT_EQ(unrar.exitCode, 0) << unrar.out << unrar.err;
}

TEST(RarWriter, RefusesUnsafeNamesAndRemovesTheArchive) {
    struct Case {
        std::string name;
        std::string reason;
    };
    // Each name breaks one rule. "dir/" fails because nothing follows its last slash, and
    // "\xC3\x28" because a lead byte is followed by something that is not a continuation byte. The
    // last name has 2048 bytes, one more than allowed.
    const Case cases[] = {
        {"", "is empty"},
        {"../x", "has a . or .. component"},
        {"a/./b", "has a . or .. component"},
        {"a//b", "has an empty component"},
        {"dir/", "has an empty component"},
        {"/abs", "is an absolute path"},
        {"C:x", "has a drive letter"},
        {"a\\b", "contains a backslash"},
        {"a\nb", "contains a control character"},
        {"\xC3\x28", "is not valid UTF-8"},
        {"\xED\xA0\x80", "is not valid UTF-8"},  // a UTF-16 surrogate
        {std::string(RarWriter::kMaxNameBytes + 1, 'a'), "is too long"},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // checkName gives the bare reason, while error() below only has to contain it.
        EXPECT_STREQ(RarWriter::checkName(c.name), c.reason.c_str());
        RarWriter w;
        // Every round can use the same path, because the failed writer of the round before removed
        // its archive.
        ASSERT_TRUE(w.create(tmp / "a.rar"));
        // A good entry goes in first, so there is an archive with content to throw away.
        ASSERT_TRUE(w.addData("fine", "x"));
        EXPECT_FALSE(w.addData(c.name, "x"));
        EXPECT_NE(w.error().find(c.reason), std::string::npos) << w.error();
        EXPECT_FALSE(w.addData("later", "x"));  // the writer stays failed
        EXPECT_FALSE(w.close());
        EXPECT_FALSE(zktest::exists(tmp / "a.rar"));
    }
    // The limit is inclusive: 2047 bytes still pass.
    EXPECT_EQ(RarWriter::checkName(std::string(RarWriter::kMaxNameBytes, 'a')), nullptr);
    EXPECT_EQ(RarWriter::checkName(u8"dir/файл 👋"), nullptr);
}

TEST(RarWriter, RefusesLinksLeavingTheTree) {
    TempDir tmp;
    // The depth of the link counts: from "l" one ".." already leaves the tree, while from "d/l"
    // the first reaches the top and only the second leaves. The others are absolute, have a drive
    // letter or use backslashes.
    const std::pair<std::string, std::string> symlinks[] = {
        {"l", "../x"}, {"d/l", "../../x"}, {"l", "/etc"}, {"l", "C:/x"}, {"l", "a\\..\\..\\x"}};
    for (const auto& [name, target] : symlinks) {
        SCOPED_TRACE(name + " -> " + target);
        RarWriter w;
        ASSERT_TRUE(w.create(tmp / "a.rar"));
        EXPECT_FALSE(w.addSymlink(name, target));
        EXPECT_FALSE(w.close());
    }
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar"));
    // A hard link must name a file added earlier, and this archive has none.
    EXPECT_FALSE(w.addHardLink("h", "not-added"));
    EXPECT_NE(w.error().find("not a file of the archive"), std::string::npos) << w.error();
}

// A link target's length takes one byte up to 127; a longer target is refused rather than
// written as an archive that loses the entry and every later one.
TEST(RarWriter, LinkTargetsUpToTheLongestReadBack) {
    TempDir tmp;
    // 127 is the largest value that fits the 7 bits of a one-byte length; 128 becomes the two
    // bytes 0x80 0x01.
    const std::string longest(RarWriter::kMaxLinkTargetBytes, 't');
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar")) << w.error();
    ASSERT_TRUE(w.addData(longest, "file"));
    ASSERT_TRUE(w.addSymlink("sym", longest));
    ASSERT_TRUE(w.addHardLink("hard", longest));
    // Comes after both links, to show that a reader does not lose its place behind them.
    ASSERT_TRUE(w.addData("after", "later"));
    ASSERT_TRUE(w.close()) << w.error();
    const auto r = zktest::runProcess({zktest::unrarPath(), "x", tmp / "a.rar", tmp / "u"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::map<std::string, Node> expected = {
        {longest, {'f', "file", false, 2}},
        {"sym", {'l', longest, false, 1}},
        {"hard", {'f', "file", false, 2}},
        {"after", {'f', "later", false, 1}},
    };
    EXPECT_EQ(zktest::readTree(tmp / "u"), expected);

    const std::string tooLong(RarWriter::kMaxLinkTargetBytes + 1, 't');
    // Allowing unsafe names does not lift this limit, so all four combinations must be refused.
    for (const bool unsafe : {false, true}) {
        for (const bool hard : {false, true}) {
            SCOPED_TRACE(std::string(unsafe ? "unsafe names " : "") + (hard ? "hard" : "sym"));
            RarWriter::Options options;
            options.allowUnsafeNames = unsafe;
            RarWriter l(options);
            ASSERT_TRUE(l.create(tmp / "b.rar"));
            // As an entry name 128 bytes are fine. With the target present, the hard link can only
            // be refused for its length.
            ASSERT_TRUE(l.addData(tooLong, "file"));
            EXPECT_FALSE(hard ? l.addHardLink("l", tooLong) : l.addSymlink("l", tooLong));
            EXPECT_NE(l.error().find("too long"), std::string::npos) << l.error();
            EXPECT_FALSE(l.close());
        }
    }
}

TEST(RarWriter, ReportsMissingSourcesAndUnwritablePaths) {
    TempDir tmp;
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar"));
    EXPECT_FALSE(w.addFile("x", tmp / "missing"));
    EXPECT_NE(w.error().find(tmp / "missing"), std::string::npos) << w.error();
    EXPECT_TRUE(w.sourceFailed());
    // The archive is gone right after the failed call, without close() and while the writer still
    // exists.
    EXPECT_FALSE(zktest::exists(tmp / "a.rar"));

    RarWriter dir;
    ASSERT_TRUE(dir.create(tmp / "b.rar"));
    // The source is the scratch directory itself, which exists but has no file data to archive.
    EXPECT_FALSE(dir.addFile("x", tmp.path()));
    EXPECT_NE(dir.error().find("not a regular file"), std::string::npos) << dir.error();

    // A pipe is refused without waiting for a writer.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    RarWriter pipe;
    ASSERT_TRUE(pipe.create(tmp / "p.rar"));
    EXPECT_FALSE(pipe.addFile("x", tmp / "fifo"));
    EXPECT_NE(pipe.error().find("not a regular file"), std::string::npos) << pipe.error();

    // The file is read once and must give as many bytes as its size said: a file of the proc
    // file system says 0 and gives more.
    RarWriter grown;
    ASSERT_TRUE(grown.create(tmp / "g.rar"));
    EXPECT_FALSE(grown.addFile("x", "/proc/self/status"));
    EXPECT_NE(grown.error().find("changed while it was being archived"), std::string::npos)
        << grown.error();
    EXPECT_FALSE(zktest::exists(tmp / "g.rar"));

    RarWriter nowhere;
    EXPECT_FALSE(nowhere.create(tmp / "no/such/dir/a.rar"));
    EXPECT_NE(nowhere.error().find("cannot create"), std::string::npos) << nowhere.error();
    // Here the archive could not be made, which must not be reported as a problem with a source.
    EXPECT_FALSE(nowhere.sourceFailed());

    {
        // The inner scope destroys the writer before the check below, with an entry added and no
        // failure.
        RarWriter dropped;
        ASSERT_TRUE(dropped.create(tmp / "d.rar"));
        ASSERT_TRUE(dropped.addData("x", "y"));
    }
    EXPECT_FALSE(zktest::exists(tmp / "d.rar"));  // destroyed before close()
}

// A file above 4 GiB needs 64-bit sizes everywhere. It takes a while and 4 GiB of disk, so it
// runs when ZK_LARGE_TESTS is set.
TEST(RarWriter, FileAbove4GiB) {
    if (!std::getenv("ZK_LARGE_TESTS"))
        GTEST_SKIP() << "set ZK_LARGE_TESTS=1 to run";
    TempDir tmp;
    const std::string source = tmp / "large";
    // 4294971393 bytes. Cut to 32 bits this would be 4097, so a lost high half shows up as a very
    // different size.
    const uint64_t size = (uint64_t(1) << 32) + 4097;
    {
        FILE* f = std::fopen(source.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(fileno(f), off_t(size)), 0);  // sparse: zeros
        // Puts the only non-zero bytes beyond the 4 GiB mark, so the CRC also depends on data that
        // a 32-bit offset cannot reach.
        ASSERT_EQ(::fseeko(f, off_t(size - 5), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite("tail!", 1, 5, f), 5u);
        // The last bytes may still sit in the stream's buffer; closing it gets them into the file
        // before addFile reads it.
        std::fclose(f);
    }
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "large.rar"));
    ASSERT_TRUE(w.addFile("large", source)) << w.error();
    ASSERT_TRUE(w.close()) << w.error();
    ::unlink(source.c_str());
    // "t" checks the data against its CRC without unpacking, which spares another 4 GiB of disk.
    const auto test = zktest::runProcess({zktest::unrarPath(), "t", tmp / "large.rar"});
    EXPECT_EQ(test.exitCode, 0) << test.err;
    const auto list = zktest::runProcess({zktest::bsdtarPath(), "-tv", "-f", tmp / "large.rar"});
    // The listing must show the full size in decimal, which needs the 64-bit value to be read back
    // from the header.
    EXPECT_NE(list.out.find(std::to_string(size)), std::string::npos) << list.out;
}

}  // namespace
