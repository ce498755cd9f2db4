// The command line, the switches, the exit codes and the failures of the extraction tool.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rar_writer.h"
#include "tool_test_support.h"

namespace {

using zkrar::RarWriter;
using zktest::runProcess;
using zktest::TempDir;

// A small archive: a directory with a file, and an executable.
std::string makeArchive(const TempDir& tmp, const std::string& name = "a.rar") {
    // The helper returns a string, and gtest's ASSERT macros only compile in functions returning
    // void, so each step uses EXPECT. A failed step is reported, but the path is still returned
    // and the caller goes on. There is no entry for "bin" itself, so extracting bin/tool also
    // needs the tool to make the parent directory.
    RarWriter w;
    EXPECT_TRUE(w.create(tmp / name));
    EXPECT_TRUE(w.addDirectory("dir"));
    EXPECT_TRUE(w.addData("dir/file.txt", "new content"));
    EXPECT_TRUE(w.addData("bin/tool", "#!/bin/sh\n", 0755));
    EXPECT_TRUE(w.close());
    return tmp / name;
}

std::string unrar() {
    return zktest::unrarPath();
}

TEST(UnrarCommandLine, DestinationWithOrWithoutSeparatorIsCreatedWhenMissing) {
    // The backslash case matters most: on Linux it is an ordinary name character, so the tool has
    // to treat it as a trailing separator itself.
    for (const std::string suffix : {"", "/", "\\"}) {
        SCOPED_TRACE(suffix);
        TempDir tmp;
        // The / operator binds tighter than +, so the suffix is appended to the joined path,
        // giving for example ".../new/dest/". Neither "new" nor "dest" exists yet, so more than
        // one level has to be created.
        const auto r =
            runProcess({unrar(), "x", "-o+", makeArchive(tmp), tmp / "new/dest" + suffix});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(zktest::readFile(tmp / "new/dest/dir/file.txt"), "new content");
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "new/dest/bin/tool").c_str(), &st), 0);
        // The entry was stored with mode 0755. Only the owner's execute bit is checked, because
        // the group and other bits can depend on the umask the test runs under.
        EXPECT_TRUE(st.st_mode & S_IXUSR);
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
        // A directory of this literal name would mean the backslash had been taken as part of the
        // destination's name.
        EXPECT_FALSE(zktest::exists(tmp / "new/dest\\"));
        EXPECT_NE(r.out.find("All OK"), std::string::npos);
    }
}

TEST(UnrarCommandLine, WithoutDestinationExtractsIntoTheCurrentDirectory) {
    TempDir tmp;
    const std::string archive = makeArchive(tmp);
    zktest::makeDirectories(tmp / "cwd");
    // The second argument is the working directory of the child process, so the test's own
    // directory stays as it was.
    const auto r = runProcess({unrar(), "x", archive}, tmp / "cwd");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(zktest::readFile(tmp / "cwd/dir/file.txt"), "new content");
}

TEST(UnrarCommandLine, OverwriteSwitches) {
    TempDir tmp;
    const std::string archive = makeArchive(tmp);
    zktest::makeDirectories(tmp / "d/dir");
    zktest::writeFile(tmp / "d/dir/file.txt", "old");

    // Keeping an existing file under -o- counts as success, hence exit code 0 although one entry
    // was not written.
    auto r = runProcess({unrar(), "x", "-o-", archive, tmp / "d"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(zktest::readFile(tmp / "d/dir/file.txt"), "old");
    EXPECT_EQ(zktest::readFile(tmp / "d/bin/tool"), "#!/bin/sh\n");  // new files still come out

    r = runProcess({unrar(), "x", "-o-", "-y", archive, tmp / "d"});  // -y does not undo -o-
    EXPECT_EQ(zktest::readFile(tmp / "d/dir/file.txt"), "old");

    for (const char* overwrite : {"-o+", "-y"}) {
        // The old content is put back in each round. Otherwise the file written under -o+ would
        // still be there for -y, and that round would pass even if -y replaced nothing.
        zktest::writeFile(tmp / "d/dir/file.txt", "old");
        r = runProcess({unrar(), "x", overwrite, archive, tmp / "d"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(zktest::readFile(tmp / "d/dir/file.txt"), "new content") << overwrite;
    }
}

TEST(UnrarCommandLine, TestAndListWriteNothing) {
    TempDir tmp;
    const std::string archive = makeArchive(tmp);
    zktest::makeDirectories(tmp / "cwd");
    auto r = runProcess({unrar(), "t", archive}, tmp / "cwd");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("dir/file.txt"), std::string::npos);
    r = runProcess({unrar(), "l", archive}, tmp / "cwd");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The listing shows a directory with size 0 and without a trailing slash. In the file's line,
    // 11 is the length of "new content". The column widths are part of what is compared.
    EXPECT_NE(r.out.find("d            0  dir\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-           11  dir/file.txt\n"), std::string::npos) << r.out;
    // Both commands ran with this directory as their current one, which is where x extracts when
    // it has no destination, so stray output would show up here.
    EXPECT_TRUE(zktest::listTree(tmp / "cwd").empty());
}

TEST(UnrarCommandLine, HelpAndBadArguments) {
    TempDir tmp;
    const std::string archive = makeArchive(tmp);
    for (const char* help : {"-?", "--help", "-h"}) {
        // Help that was asked for goes to stdout with code 0. The first case below gets the usage
        // text too, but on stderr with code 7, because a call without arguments is an error.
        const auto r = runProcess({unrar(), help});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("Usage: unrar <command>"), std::string::npos);
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos);
    }
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case holds the arguments after the program name and a part of the expected message. The
    // archive in them is a good one, so a failure can only come from the command line.
    const Case cases[] = {
        {{}, "Usage: unrar"},
        {{"z", archive}, "unknown command \"z\""},
        {{"x", "-q", archive}, "unknown switch -q"},
        {{"x"}, "no archive given"},
        {{"x", archive, tmp / "d", "extra"}, "too many arguments"},
        {{"t", archive, tmp / "d"}, "a destination is only taken by x"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {unrar()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 7) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // "--" ends the switches: a file named like one is an archive name.
    const auto r = runProcess({unrar(), "t", "--", "-o+"}, tmp.path());
    // Code 6 shows that the tool tried to open an archive called "-o+", which does not exist in
    // the working directory. Had it been read as a switch, no archive would be left and the code
    // would be 7, as for a bare "x" above.
    EXPECT_EQ(r.exitCode, 6) << r.err;
    // Two of the refused commands named this destination, so its absence shows that arguments are
    // rejected before anything is created.
    EXPECT_FALSE(zktest::exists(tmp / "d"));
}

TEST(UnrarCommandLine, ArchivesThatCannotBeOpened) {
    TempDir tmp;
    zktest::writeFile(tmp / "text.rar", "this is not an archive at all, just some text\n");
    zktest::writeFile(tmp / "empty.rar", "");
    // An empty file has its own code: it opens as an archive without entries (10), while a missing
    // file, plain text and a directory cannot be opened at all (6).
    const struct {
        std::string archive;
        int code;
        std::string message;
    } cases[] = {
        {tmp / "missing.rar", 6, "cannot open"},
        {tmp / "text.rar", 6, "cannot open"},
        {tmp.path(), 6, "cannot open"},
        {tmp / "empty.rar", 10, "no files in the archive"},
    };
    for (const auto& c : cases) {
        const auto r = runProcess({unrar(), "x", c.archive, tmp / "out"});
        EXPECT_EQ(r.exitCode, c.code) << c.archive << ": " << r.err;
        // A call to rfind with position 0 can match only at the start of the string, so this tests
        // for a prefix. The rest of the message is left open.
        EXPECT_EQ(r.err.rfind("unrar: " + c.archive + ": " + c.message, 0), 0u) << r.err;
        EXPECT_TRUE(zktest::listTree(tmp / "out").empty());
    }
}

// Flips one byte of the data of "dir/file.txt", or cuts the archive inside it: the entry fails
// with a data error, its partial file is removed, and the entries before it stay.
TEST(UnrarCommandLine, CorruptAndTruncatedDataFailAndRemoveThePartialFile) {
    TempDir tmp;
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar"));
    ASSERT_TRUE(w.addData("first.txt", "first"));
    ASSERT_TRUE(w.addData("big.bin", std::string(200000, 'x')));
    ASSERT_TRUE(w.close());
    const std::string bytes = zktest::readFile(tmp / "a.rar");
    // The data is stored uncompressed, so it can be found by content. A run of 1000 is searched
    // for because a single 'x' already occurs in the name "first.txt". The result is the offset of
    // the first data byte of big.bin.
    const size_t data = bytes.find(std::string(1000, 'x'));
    ASSERT_NE(data, std::string::npos);

    std::string corrupt = bytes;
    // With 200000 bytes of data, offset 150000 lies well inside the entry and its length stays
    // right, so only the checksum can reveal the change. The truncated copy ends after 100000
    // bytes, half way through the same data.
    corrupt[data + 150000] = 'y';
    zktest::writeFile(tmp / "corrupt.rar", corrupt);
    zktest::writeFile(tmp / "truncated.rar", bytes.substr(0, data + 100000));

    for (const std::string name : {"corrupt.rar", "truncated.rar"}) {
        SCOPED_TRACE(name);
        const std::string out = tmp / ("out-" + name);
        const auto r = runProcess({unrar(), "x", "-o+", tmp / name, out});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(r.err.rfind("unrar: " + tmp / name + ": big.bin: data error: ", 0), 0u) << r.err;
        EXPECT_EQ(zktest::readFile(out + "/first.txt"), "first");
        EXPECT_FALSE(zktest::exists(out + "/big.bin"));
        EXPECT_EQ(runProcess({unrar(), "t", tmp / name}).exitCode, 3);
    }

    // A damaged header is refused too.
    std::string header = bytes;
    // The first match is the name in the entry's header, since the file's data is only "first".
    // The header's stored CRC no longer fits the changed byte. This is the first entry, so nothing
    // may be extracted before the failure.
    header[bytes.find("first.txt")] = 'F';
    zktest::writeFile(tmp / "header.rar", header);
    const auto r = runProcess({unrar(), "x", tmp / "header.rar", tmp / "out-header"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("damaged header"), std::string::npos) << r.err;
    EXPECT_TRUE(zktest::listTree(tmp / "out-header").empty());
}

// A file size limit makes writing fail part way, as a full disk would.
TEST(UnrarCommandLine, WriteErrorFailsAndRemovesThePartialFile) {
    TempDir tmp;
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar"));
    ASSERT_TRUE(w.addData("small.txt", "small"));
    ASSERT_TRUE(w.addData("big.bin", std::string(300000, 'x')));
    ASSERT_TRUE(w.close());
    // Exceeding the limit raises SIGXFSZ, which would kill the tool. Ignored signals stay ignored
    // across exec, so the write fails with an error instead. The limit of 100 blocks is 51200 or
    // 102400 bytes depending on the shell's block size, in both cases above small.txt and below
    // the 300000 bytes of big.bin.
    const std::string script = "trap '' XFSZ; ulimit -f 100; exec \"$0\" x -o+ \"$1\" \"$2\"";
    // With sh -c, the first argument after the script becomes $0, so the tool is $0, the archive
    // $1 and the destination $2. Because of exec, the exit code is the tool's own.
    const auto r = runProcess({"/bin/sh", "-c", script, unrar(), tmp / "a.rar", tmp / "out"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.err.rfind("unrar: " + tmp / "a.rar" + ": big.bin: write error: ", 0), 0u) << r.err;
    EXPECT_EQ(zktest::readFile(tmp / "out/small.txt"), "small");
    EXPECT_FALSE(zktest::exists(tmp / "out/big.bin"));
}

// A real full file system: a 256 KiB tmpfs in a mount namespace of its own (no root needed where
// user namespaces are allowed). The entry that does not fit fails and is removed; the tool does
// not say "All OK". The shell reports the destination's files, since the mount goes with it.
// A stored RAR 5 archive (copied by the tool itself) and a tar (read through libarchive).
TEST(UnrarCommandLine, FullFileSystemFailsTheEntryThatDoesNotFit) {
    TempDir tmp;
    // At 600 KiB this is more than twice the size of the file system, so the entry cannot fit
    // whatever the mount itself uses up.
    const std::string big(600 * 1024, 'x');
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar"));
    ASSERT_TRUE(w.addData("small.txt", "small"));
    ASSERT_TRUE(w.addData("big.bin", big));
    // An entry after the failing one shows that extraction goes on, and that removing the partial
    // file gives its space back: without that, the full disk would have no room for this one.
    ASSERT_TRUE(w.addData("after.txt", "after"));
    ASSERT_TRUE(w.close());
    zktest::makeDirectories(tmp / "src");
    zktest::writeFile(tmp / "src/small.txt", "small");
    zktest::writeFile(tmp / "src/big.bin", big);
    zktest::writeFile(tmp / "src/after.txt", "after");
    ASSERT_EQ(runProcess({zktest::bsdtarPath(), "-cf", tmp / "a.tar", "-C", tmp / "src",
                          "small.txt", "big.bin", "after.txt"})
                  .exitCode,
              0);
    // The tool's exit code is saved before echo, cd and find overwrite $?, and is returned at the
    // end. Code 77 stands for a mount that failed, so it can be told apart from the codes expected
    // of the tool.
    const std::string script =
        "mount -t tmpfs -o size=256k zkfull \"$1\" 2>/dev/null || exit 77\n"
        "\"$0\" x \"$2\" \"$1\"; code=$?\n"
        "echo \"== files\"; cd \"$1\" && find . -type f | sort; exit $code\n";
    for (const std::string& archive : {tmp / "a.rar", tmp / "a.tar"}) {
        SCOPED_TRACE(archive);
        zktest::makeDirectories(tmp / "full");
        const auto r = runProcess({"/usr/bin/env", "unshare", "--map-root-user", "--mount",
                                   "/bin/sh", "-c", script, unrar(), tmp / "full", archive});
        // A missing marker line covers the case where unshare itself fails and the script never
        // starts. Skipping leaves the whole test, so the second archive is not tried either.
        if (r.exitCode == 77 || (r.exitCode != 5 && r.out.find("== files") == std::string::npos))
            GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
        EXPECT_EQ(r.exitCode, 5) << r.err;
        // The whole of stderr is compared, so a second message, such as one for after.txt, would
        // fail the test too.
        EXPECT_EQ(r.err,
                  "unrar: " + archive + ": big.bin: write error: " + std::strerror(ENOSPC) + "\n");
        EXPECT_EQ(r.out.find("All OK"), std::string::npos);
        // The tool's own output comes first on stdout; what follows the marker is the sorted file
        // list printed by the script.
        const std::string files = r.out.substr(r.out.find("== files"));
        EXPECT_EQ(files, "== files\n./after.txt\n./small.txt\n");
    }
}

// A file system out of room for one more file (no inode left) is a full disk too: the entry
// that cannot be created for it is a write error (5) that says so, not a refused entry (9), in
// a directory entry as in a file.
TEST(UnrarCommandLine, AFileSystemWithoutRoomForTheEntryIsAWriteError) {
    TempDir tmp;
    RarWriter w;
    ASSERT_TRUE(w.create(tmp / "a.rar"));
    ASSERT_TRUE(w.addData("first.txt", "first"));
    ASSERT_TRUE(w.addData("second.txt", "second"));
    ASSERT_TRUE(w.addDirectory("third"));
    // The directory "fourth" has no entry of its own, so here it is the parent's creation that
    // fails. That is why the expected message names "fourth" after the entry's path.
    ASSERT_TRUE(w.addData("fourth/file.txt", "fourth"));
    ASSERT_TRUE(w.close());
    // The root directory takes one inode, the first file the second.
    const std::string script =
        "mount -t tmpfs -o size=256k,nr_inodes=2 zkfull \"$1\" 2>/dev/null || exit 77\n"
        "\"$0\" x \"$2\" \"$1\"; code=$?\n"
        "echo \"== files\"; cd \"$1\" && find . -type f | sort; exit $code\n";
    zktest::makeDirectories(tmp / "full");
    const auto r = runProcess({"/usr/bin/env", "unshare", "--map-root-user", "--mount", "/bin/sh",
                               "-c", script, unrar(), tmp / "full", tmp / "a.rar"});
    if (r.exitCode == 77 || r.out.find("== files") == std::string::npos)
        GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
    EXPECT_EQ(r.exitCode, 5) << r.err;
    const std::string full = std::strerror(ENOSPC);
    const std::string prefix = "unrar: " + tmp / "a.rar" + ": ";
    // Each of the three entries after the first gets its own line, in archive order, so one
    // failure does not stop the run. The exact text also shows that the system's reason is kept
    // for a file, a directory and a missing parent alike.
    EXPECT_EQ(r.err, prefix + "second.txt: cannot create: " + full + "\n" + prefix +
                         "third: cannot create: Can't create 'third': " + full + "\n" + prefix +
                         "fourth/file.txt: cannot create: fourth: " + full + "\n");
    EXPECT_EQ(r.out.substr(r.out.find("== files")), "== files\n./first.txt\n");
}

TEST(UnrarCommandLine, EntryThatCannotBeCreated) {
    TempDir tmp;
    const std::string archive = makeArchive(tmp);
    zktest::makeDirectories(tmp / "out");
    // The regular file blocks the parent directory that bin/tool needs, and -o- keeps the tool
    // from replacing it. The disk is not full, so the result is code 9 and not the write error 5.
    zktest::writeFile(tmp / "out/bin", "a file where a directory is needed");
    const auto r = runProcess({unrar(), "x", "-o-", archive, tmp / "out"});
    EXPECT_EQ(r.exitCode, 9) << r.err;
    EXPECT_EQ(r.err.rfind("unrar: " + archive + ": bin/tool: cannot create: ", 0), 0u) << r.err;
    EXPECT_EQ(zktest::readFile(tmp / "out/dir/file.txt"), "new content");
}

// Formats other than RAR that libarchive recognises by their content.
TEST(UnrarCommandLine, OtherFormatsExtractToo) {
    TempDir tmp;
    zktest::makeDirectories(tmp / "src/sub");
    zktest::writeFile(tmp / "src/sub/a.txt", "alpha");
    zktest::writeFile(tmp / "src/b.bin", std::string(5000, 'b'));
    // The tree is read once and compared whole with each extraction, so a missing, extra or
    // changed file fails the test.
    const auto source = zktest::readTree(tmp / "src");
    const struct {
        const char* name;
        std::vector<std::string> options;
    } formats[] = {
        {"a.tar", {"--format", "ustar"}},
        {"a.tgz", {"-z"}},
        {"a.tar.xz", {"-J"}},
        {"a.tar.zst", {"--zstd"}},
        {"a.zip", {"--format", "zip"}},
        {"a.7z", {"--format", "7zip"}},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> create = {zktest::bsdtarPath(), "-c", "-f", tmp / f.name};
        create.insert(create.end(), f.options.begin(), f.options.end());
        // After -C the names are relative to the source directory. Naming "sub" and "b.bin"
        // instead of "." keeps an entry for the root itself out of the archive.
        create.insert(create.end(), {"-C", tmp / "src", "sub", "b.bin"});
        ASSERT_EQ(runProcess(create).exitCode, 0);
        const std::string out = tmp / (std::string("out-") + f.name);
        const auto r = runProcess({unrar(), "x", tmp / f.name, out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(zktest::readTree(out), source);
    }
}

}  // namespace
