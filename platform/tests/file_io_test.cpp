// The file operations of the update run on a real directory tree: the copy through a temporary
// file, the batch copy of the files of one extension, and the shell's "xcopy" that carries it out.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/win32.h"
#include "testing/http/loopback.h"

namespace {

using httptest::readFile;
using httptest::writeFile;
using Strings = std::vector<std::string>;

// The names in `directory`, sorted, without "." and "..".
Strings namesIn(const std::string& directory) {
    Strings names;
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be opened gives an empty list, just as an empty one does, so a wrong
    // path shows up as a mismatch with the expected names.
    if (!dir)
        return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Hidden files and subdirectories stay in the list, so a leftover temporary file makes the
        // comparisons below fail.
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting lets the tests compare against fixed lists.
    std::sort(names.begin(), names.end());
    return names;
}

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        root = httptest::makeTempDirectory("zk-fileio-");
        ASSERT_FALSE(root.empty());
        source = root + "/work";
        destination = root + "/registry";
        ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
    }
    void TearDown() override {
        // The fault hook is set through a free function and outlives the test object. An ASSERT
        // may leave a test before its own reset, and the hook may hold a lambda that captured
        // this, so it is cleared here before the fixture goes.
        zkplatform::setWriteFaultForTesting({});
        httptest::removeTree(root);
    }

    // A working directory with two registry files, other files that do not match, and a
    // registry already holding an older copy of one of them.
    void fillWorkingDirectory() {
        ASSERT_TRUE(writeFile(source + "/a.component", "new a"));
        ASSERT_TRUE(writeFile(source + "/b.component", "new b"));
        ASSERT_TRUE(writeFile(source + "/notes.txt", "no registry file"));
        ASSERT_TRUE(writeFile(source + "/a.component.bak", "no registry file"));
        ASSERT_TRUE(writeFile(source + "/.c.component", "a write under way"));
        ASSERT_EQ(::mkdir((source + "/d.component").c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(destination + "/a.component", "old a"));
        ASSERT_TRUE(writeFile(destination + "/kept.component", "kept"));
    }

    // The shell returns its status disguised as a handle; the cast gives back the number, so tests
    // can compare it with 32.
    static zkplatform::INT_PTR xcopy(const char* verb, const std::string& parameters) {
        return reinterpret_cast<zkplatform::INT_PTR>(
            zkplatform::ShellExecuteA(nullptr, verb, "xcopy", parameters.c_str(), nullptr, 0));
    }
    std::string xcopyParameters() const {
        // With a root of /tmp/r this gives: /Y "/tmp/r/work\*.component" "/tmp/r/registry", with a
        // leading space. The backslash before the wildcard is the Windows spelling, which the copy
        // has to understand beside the slashes of the real path.
        return " /Y \"" + source + "\\*.component\" \"" + destination + "\"";
    }

    std::string root, source, destination;
};

TEST_F(FileIo, CopyFileAtomicallyReplacesTheDestinationWhole) {
    ASSERT_TRUE(writeFile(source + "/file", "the new content"));
    // The old text has 27 characters and the new one 15, so writing over it without truncating
    // would leave a visible tail.
    ASSERT_TRUE(writeFile(destination + "/file", "an older and longer content"));
    ASSERT_EQ(::chmod((destination + "/file").c_str(), 0600), 0);
    EXPECT_TRUE(zkplatform::copyFileAtomically(source + "/file", destination + "/file"));
    EXPECT_EQ(readFile(destination + "/file"), "the new content");
    struct stat st;
    ASSERT_EQ(::stat((destination + "/file").c_str(), &st), 0);
    // The mask 07777 drops the file type bits of st_mode and leaves the permissions to compare
    // with the 0600 set above.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the replaced file keeps its mode";
    // A new file is made too.
    EXPECT_TRUE(zkplatform::copyFileAtomically(source + "/file", destination + "/fresh"));
    EXPECT_EQ(readFile(destination + "/fresh"), "the new content");
    // The exact list also proves that neither copy left its temporary file behind.
    EXPECT_EQ(namesIn(destination), (Strings{"file", "fresh"}));
}

TEST_F(FileIo, AFailedCopyLeavesTheDestinationAndNoTemporaryFile) {
    ASSERT_TRUE(writeFile(source + "/file", "the new content"));
    ASSERT_TRUE(writeFile(destination + "/file", "the old content"));
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        bool fault;
    };
    // Only the first case needs the injected fault; the other three fail on the real tree. Each
    // runs against the same old file, which has to survive all four.
    for (const Case& c :
         {Case{"full disk", source + "/file", destination + "/file", true},
          Case{"no source", source + "/missing", destination + "/file", false},
          Case{"source is a directory", source, destination + "/file", false},
          Case{"no such directory", source + "/file", destination + "/none/file", false}}) {
        SCOPED_TRACE(c.name);
        std::string asked;
        // The hook records the path it is asked about and reports a fault for it, which stands for
        // a full disk.
        if (c.fault)
            zkplatform::setWriteFaultForTesting([&asked](const std::string& path) {
                asked = path;
                return true;
            });
        EXPECT_FALSE(zkplatform::copyFileAtomically(c.from, c.to));
        // The lambda holds a reference to asked, which lives for one pass of the loop, so the hook
        // is removed before the pass ends.
        zkplatform::setWriteFaultForTesting({});
        if (c.fault) {
            EXPECT_EQ(asked, c.to) << "the seam is asked with the final destination";
        }
        EXPECT_EQ(readFile(destination + "/file"), "the old content");
        EXPECT_EQ(namesIn(destination), Strings{"file"});
    }
}

TEST_F(FileIo, CopyMatchingFilesCopiesTheRegularFilesOfTheExtensionOverwriting) {
    fillWorkingDirectory();
    // Both separators name the same directory.
    for (const std::string& pattern : {source + "/*.component", source + "\\*.component"}) {
        SCOPED_TRACE(pattern);
        // The first pass has replaced this file, so its old content is put back; otherwise the
        // second pattern could pass without copying it.
        ASSERT_TRUE(writeFile(destination + "/a.component", "old a"));
        EXPECT_TRUE(zkplatform::copyMatchingFiles(pattern, destination));
        // Left out are notes.txt, the .bak file, the hidden .c.component and the directory
        // d.component, although the last two end in the extension. The file kept.component has no
        // source and stays.
        EXPECT_EQ(namesIn(destination), (Strings{"a.component", "b.component", "kept.component"}));
        EXPECT_EQ(readFile(destination + "/a.component"), "new a");
        EXPECT_EQ(readFile(destination + "/b.component"), "new b");
        EXPECT_EQ(readFile(destination + "/kept.component"), "kept");
    }
    // Nothing to copy is a success too.
    ASSERT_EQ(::mkdir((root + "/empty").c_str(), 0755), 0);
    EXPECT_TRUE(zkplatform::copyMatchingFiles(root + "/empty/*.component", destination));
}

TEST_F(FileIo, CopyMatchingFilesFailsOnWhatItCannotDo) {
    fillWorkingDirectory();
    ASSERT_TRUE(writeFile(root + "/plain", "no directory"));
    struct Case {
        const char* name;
        std::string pattern;
        std::string to;
    };
    // Three cases have an unusable directory and three a pattern outside the accepted form of one
    // wildcard followed by an extension. A name without a wildcard is refused even though that
    // file exists.
    for (const Case& c : {Case{"no source directory", root + "/none/*.component", destination},
                          Case{"no destination", source + "/*.component", root + "/none"},
                          Case{"destination is a file", source + "/*.component", root + "/plain"},
                          Case{"no wildcard", source + "/a.component", destination},
                          Case{"a second wildcard", source + "/*.comp*", destination},
                          Case{"a wildcard alone", source + "/*", destination}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(zkplatform::copyMatchingFiles(c.pattern, c.to));
        EXPECT_EQ(readFile(destination + "/a.component"), "old a");
        // The absence of b.component shows that nothing was copied before the refusal.
        EXPECT_EQ(namesIn(destination), (Strings{"a.component", "kept.component"}));
    }
}

TEST_F(FileIo, AFailedWriteOfTheBatchCopyIsAFailureAndLeavesNoTemporaryFile) {
    fillWorkingDirectory();
    // The fault hits one destination by its full path, so the write of b.component goes through
    // and the batch can be seen to carry on after a failure.
    zkplatform::setWriteFaultForTesting(
        [this](const std::string& path) { return path == destination + "/a.component"; });
    EXPECT_FALSE(zkplatform::copyMatchingFiles(source + "/*.component", destination));
    zkplatform::setWriteFaultForTesting({});
    EXPECT_EQ(readFile(destination + "/a.component"), "old a");
    // The other file is still copied; nothing else is left in the registry.
    EXPECT_EQ(readFile(destination + "/b.component"), "new b");
    EXPECT_EQ(namesIn(destination), (Strings{"a.component", "b.component", "kept.component"}));
}

TEST_F(FileIo, TheShellsXcopyReportsMoreThan32WhenDoneAndAtMost32WhenNot) {
    fillWorkingDirectory();
    // Done: the files are there before the call returns.
    const zkplatform::INT_PTR done = xcopy("open", xcopyParameters());
    // As with the real ShellExecute, a result above 32 means success.
    EXPECT_GT(done, 32);
    EXPECT_EQ(readFile(destination + "/a.component"), "new a");
    EXPECT_EQ(readFile(destination + "/b.component"), "new b");

    // Only a.component is set back to its old text; b.component keeps the copy from the successful
    // run, which is why it is in every listing below.
    ASSERT_TRUE(writeFile(destination + "/a.component", "old a"));
    // Failing b.component alone lets the full disk case change a.component, so a partly done batch
    // is seen to report failure too.
    const auto full = [this](const std::string& path) {
        return path == destination + "/b.component";
    };
    struct Case {
        const char* name;
        const char* verb;
        std::string parameters;
        bool fault;
    };
    for (const Case& c :
         {Case{"unknown verb", "print", xcopyParameters(), false},
          Case{"without /Y", "open", " \"" + source + "\\*.component\" \"" + destination + "\"",
               false},
          Case{"one path", "open", " /Y \"" + source + "\\*.component\"", false},
          Case{"no source directory", "open",
               " /Y \"" + root + "\\none\\*.component\" \"" + destination + "\"", false},
          Case{"full disk", "open", xcopyParameters(), true}}) {
        SCOPED_TRACE(c.name);
        if (c.fault)
            zkplatform::setWriteFaultForTesting(full);
        const zkplatform::INT_PTR result = xcopy(c.verb, c.parameters);
        zkplatform::setWriteFaultForTesting({});
        EXPECT_LE(result, 32);
        // The lower bound keeps failures within the shell's error range of 0 to 32; a negative
        // number would not be a valid code.
        EXPECT_GE(result, 0);
        EXPECT_EQ(namesIn(destination), (Strings{"a.component", "b.component", "kept.component"}));
    }
    // Only the run with the full disk copied anything: a was copied, b failed.
    EXPECT_EQ(readFile(destination + "/a.component"), "new a");
    // This text comes from the successful run at the top; the failed write left it alone.
    EXPECT_EQ(readFile(destination + "/b.component"), "new b");
}

}  // namespace
