// The tool's own reading of RAR block headers, and the stored entries it copies with it.

#include "archive_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rar4_archive.h"
#include "rar_writer.h"
#include "tool_test_support.h"

namespace {

using zktest::runProcess;
using zktest::TempDir;
using zkunrar::ArchiveIndex;
using zkunrar::ArchivePiece;
using zkunrar::IndexedEntry;

std::string pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    return s;
}

auto fields(const IndexedEntry& e) {
    return std::make_tuple(e.name, e.encrypted, e.hasCrc, e.crc, e.stored, e.sizeKnown,
                           e.unpackedSize, e.dataOffset, e.dataSize, e.direct);
}

std::vector<std::pair<std::string, std::string>> someEntries() {
    std::vector<std::pair<std::string, std::string>> entries = {{"dir/", ""}, {"empty", ""}};
    for (int i = 0; i < 8; ++i)
        entries.emplace_back("dir/f" + std::to_string(i), pattern(size_t(i * 37 % 200), i));
    return entries;
}

std::string rar5Archive(const TempDir& tmp) {
    zkrar::RarWriter w;
    EXPECT_TRUE(w.create(tmp / "5.rar"));
    for (const auto& [name, data] : someEntries())
        EXPECT_TRUE(name.back() == '/' ? w.addDirectory(name.substr(0, name.size() - 1))
                                       : w.addData(name, data));
    EXPECT_TRUE(w.close()) << w.error();
    return zktest::readFile(tmp / "5.rar");
}

// The headers of the entry libarchive has just returned usually lie in the piece the tool
// read for it, and are taken from there; the rest come from the file. Wherever the piece
// begins or ends (within a header too), the index is the one read from the file alone, and a
// piece is not looked at after the call that was given it.
TEST(ArchiveIndex, HeadersFromThePieceAtHandOrTheFile) {
    TempDir tmp;
    const std::pair<const char*, std::string> archives[] = {
        {"RAR 4", zktest::rar4Archive(someEntries())}, {"RAR 5", rar5Archive(tmp)}};
    for (const auto& [label, bytes] : archives) {
        SCOPED_TRACE(label);
        zktest::writeFile(tmp / "a.rar", bytes);
        const int fd = ::open((tmp / "a.rar").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ArchiveIndex fromFile(fd);
        std::vector<decltype(fields(IndexedEntry()))> expected;
        for (size_t n = 0; const IndexedEntry* e = fromFile.entry(n); ++n)
            expected.push_back(fields(*e));
        ASSERT_EQ(expected.size(), 10u);
        EXPECT_EQ(std::get<9>(expected[1]), true);   // "empty": stored, a whole regular file
        EXPECT_EQ(std::get<9>(expected[0]), false);  // "dir": a directory

        // The whole archive at hand, no file behind it.
        ArchiveIndex fromPiece(-1);
        const ArchivePiece whole{bytes.data(), 0, bytes.size()};
        for (size_t n = 0; n < expected.size(); ++n) {
            const IndexedEntry* e = fromPiece.entry(n, whole);
            ASSERT_NE(e, nullptr) << n;
            EXPECT_EQ(fields(*e), expected[n]) << n;
        }
        EXPECT_EQ(fromPiece.entry(expected.size(), whole), nullptr);

        // Pieces cut at every offset, scribbled over after each call.
        std::string piece;
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
            ArchiveIndex index(fd);
            for (size_t n = 0; n <= expected.size(); ++n) {
                const uint64_t from = n % 2 ? 0 : cut;
                piece = n % 2 ? bytes.substr(0, cut) : bytes.substr(cut);
                const IndexedEntry* e = index.entry(n, {piece.data(), from, piece.size()});
                std::memset(piece.data(), 0xAA, piece.size());
                if (n == expected.size()) {
                    EXPECT_EQ(e, nullptr) << "cut " << cut;
                    continue;
                }
                ASSERT_NE(e, nullptr) << "cut " << cut << ", entry " << n;
                EXPECT_EQ(fields(*e), expected[n]) << "cut " << cut << ", entry " << n;
            }
        }
        ::close(fd);
    }
}

// Stored RAR 4 entries are copied straight from the archive as RAR 5 ones are: small ones from
// the piece read for libarchive, a large one with pread while libarchive skips it, each checked
// against its CRC, the entries after a large one found where they lie.
TEST(StoredRar4, EntriesAreCopiedFromTheArchiveAndChecked) {
    const std::string big = pattern(3 * 1024 * 1024 + 4321, 7);
    std::vector<std::pair<std::string, std::string>> entries = {{"a.txt", "first"}};
    entries.emplace_back("big.bin", big);
    for (int i = 0; i < 300; ++i)
        entries.emplace_back("small/" + std::to_string(i), pattern(size_t(i * 97 % 3000), i));
    const std::string archive = zktest::rar4Archive(entries);
    TempDir tmp;
    zktest::writeFile(tmp / "good.rar", archive);
    const auto x = runProcess({zktest::unrarPath(), "x", tmp / "good.rar", tmp / "out"});
    ASSERT_EQ(x.exitCode, 0) << x.err;
    for (const auto& [name, data] : entries)
        EXPECT_EQ(zktest::readFile(tmp / "out/" + name), data) << name;
    EXPECT_EQ(runProcess({zktest::unrarPath(), "t", tmp / "good.rar"}).exitCode, 0);

    std::string bad = archive;
    const size_t at = bad.find(big.substr(0, 64)) + big.size() - 10;  // a byte near its end
    bad[at] = char(bad[at] ^ 0x01);
    zktest::writeFile(tmp / "bad.rar", bad);
    for (const char* command : {"x", "t"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> argv = {zktest::unrarPath(), command, tmp / "bad.rar"};
        if (std::string(command) == "x")
            argv.push_back(tmp / "bad");
        const auto r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(r.err, "unrar: " + tmp / "bad.rar" +
                             ": big.bin: data error: CRC mismatch, the data is corrupt\n");
    }
    EXPECT_FALSE(zktest::exists(tmp / "bad/big.bin"));
    EXPECT_EQ(zktest::readFile(tmp / "bad/small/299"), entries.back().second);
}

}  // namespace
