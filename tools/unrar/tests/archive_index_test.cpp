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

#include "rar4_stored.h"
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

// Data areas small and large, so that the headers after them lie within the bytes read last or
// beyond them.
std::vector<std::pair<std::string, std::string>> someEntries() {
    std::vector<std::pair<std::string, std::string>> entries = {{"dir/", ""}, {"empty", ""}};
    const size_t sizes[] = {37, 20000, 5, 70000, 300, 1, 40000, 17000};
    for (size_t i = 0; i < 8; ++i)
        entries.emplace_back("dir/f" + std::to_string(i), pattern(sizes[i], uint32_t(i)));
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
        {"RAR 4", zkrar4::archive(someEntries())}, {"RAR 5", rar5Archive(tmp)}};
    for (const auto& [label, bytes] : archives) {
        SCOPED_TRACE(label);
        zktest::writeFile(tmp / "a.rar", bytes);
        const int fd = ::open((tmp / "a.rar").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ArchiveIndex fromFile(fd);
        std::vector<decltype(fields(IndexedEntry()))> expected;
        std::vector<size_t> cuts;  // every offset from the end of a data area to the next one
        size_t end = 0;
        for (size_t n = 0; const IndexedEntry* e = fromFile.entry(n); ++n) {
            expected.push_back(fields(*e));
            for (size_t at = end; at <= e->dataOffset; ++at)
                cuts.push_back(at);
            end = size_t(e->dataOffset + e->dataSize);
        }
        ASSERT_EQ(expected.size(), 10u);
        EXPECT_EQ(std::get<9>(expected[1]), true);   // "empty": stored, a whole regular file
        EXPECT_EQ(std::get<9>(expected[0]), false);  // "dir": a directory
        auto check = [&](ArchiveIndex& index, size_t n, const ArchivePiece& piece) {
            const IndexedEntry* e = index.entry(n, piece);
            if (n == expected.size())
                return e == nullptr;
            return e && fields(*e) == expected[n];
        };

        // The whole archive at hand, no file behind it.
        ArchiveIndex fromPiece(-1);
        for (size_t n = 0; n <= expected.size(); ++n)
            EXPECT_TRUE(check(fromPiece, n, {bytes.data(), 0, bytes.size()})) << n;

        std::string piece;
        for (size_t cut : cuts) {
            // The archive up to the cut at hand, or from it on; every entry asked for at once.
            for (bool head : {true, false}) {
                ArchiveIndex index(fd);
                piece = head ? bytes.substr(0, cut) : bytes.substr(cut);
                EXPECT_TRUE(
                    check(index, expected.size() - 1, {piece.data(), head ? 0 : cut, piece.size()}))
                    << "cut " << cut << (head ? ", head" : ", tail");
                for (size_t n = 0; n <= expected.size(); ++n)
                    EXPECT_TRUE(check(index, n, {})) << "cut " << cut << ", entry " << n;
            }
            // One entry at a time, each with 8 KiB before or after the cut, scribbled over
            // after the call.
            ArchiveIndex index(fd);
            for (size_t n = 0; n <= expected.size(); ++n) {
                const size_t from = n % 2 ? (cut > 8192 ? cut - 8192 : 0) : cut;
                piece = bytes.substr(from, n % 2 ? cut - from : 8192);
                EXPECT_TRUE(check(index, n, {piece.data(), from, piece.size()}))
                    << "cut " << cut << ", entry " << n;
                std::memset(piece.data(), 0xAA, piece.size());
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
    const std::string archive = zkrar4::archive(entries);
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
