// Files replaced together: the transaction's commit, the refusals that change nothing, the
// recovery of what a crash left, and real short writes inside the atomic file write.

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_transaction.h"
#include "testing/http/loopback.h"

namespace {

using httptest::readFile;
using httptest::writeFile;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

Strings namesIn(const std::string& directory) {
    Strings names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FileTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = httptest::makeTempDirectory("zk-transaction-");
        ASSERT_FALSE(root.empty());
        work = root + "/work";
        registry = root + "/registry";
        fs::create_directories(work);
        fs::create_directories(registry);
        journal = work + "/journal";
        writeFile(registry + "/a.component", "old a");
    }
    void TearDown() override {
        zkplatform::setWriteFaultForTesting({});
        zkplatform::setSyncFaultForTesting({});
        httptest::removeTree(root);
    }

    std::string root, work, registry, journal;
};

TEST_F(FileTransactionTest, ACommitPutsEveryStagedFileInPlaceAndLeavesNothingElse) {
    writeFile(work + "/b.component", "new b");
    writeFile(registry + "/marker", "");
    {
        zkplatform::FileTransaction transaction(journal);
        ASSERT_TRUE(transaction.stageContent(registry + "/a.component", "new a"));
        ASSERT_TRUE(transaction.stageCopy(work + "/b.component", registry + "/b.component"));
        ASSERT_TRUE(transaction.stageContent(root + "/main", "main"));
        transaction.removeOnCommit(registry + "/marker");
        // Staged, nothing replaced yet.
        EXPECT_EQ(readFile(registry + "/a.component"), "old a");
        EXPECT_FALSE(fs::exists(root + "/main"));
        ASSERT_TRUE(transaction.commit()) << transaction.error();
    }
    EXPECT_EQ(readFile(registry + "/a.component"), "new a");
    EXPECT_EQ(readFile(registry + "/b.component"), "new b");
    EXPECT_EQ(readFile(root + "/main"), "main");
    EXPECT_EQ(namesIn(registry), (Strings{"a.component", "b.component"}));
    EXPECT_EQ(namesIn(work), Strings{"b.component"});
    EXPECT_EQ(zkplatform::recoverTransaction(journal).outcome, zkplatform::Recovery::kNothing);
}

// Each refusal names its cause and changes nothing: no destination, no staged file is left.
TEST_F(FileTransactionTest, ARefusedStageOrCommitChangesNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string cause;
    };
    const std::string main = root + "/main";
    const Case cases[] = {
        {"a directory at a destination", [&] { fs::create_directories(main + "/x"); },
         "cannot replace " + main + ": it is a directory"},
        {"a link at a destination", [&] { fs::create_symlink(registry + "/a.component", main); },
         "cannot replace " + main + ": it is not a regular file"},
        {"a full disk",
         [&] {
             zkplatform::setWriteFaultForTesting(
                 [main](const std::string& path) { return path == main; });
         },
         "cannot write " + root + "/.main.tmp"},
        {"a missing directory", [&] { fs::remove_all(root + "/sub"); },
         "cannot create " + root + "/sub/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(main);
        c.arrange();
        {
            zkplatform::FileTransaction transaction(journal);
            EXPECT_TRUE(transaction.stageContent(registry + "/a.component", "new a"));
            const bool staged = transaction.stageContent(
                std::string(c.name) == "a missing directory" ? root + "/sub/main" : main, "main");
            EXPECT_FALSE(staged);
            EXPECT_FALSE(transaction.commit());
            EXPECT_EQ(transaction.error().rfind(c.cause, 0), 0u) << transaction.error();
        }
        zkplatform::setWriteFaultForTesting({});
        EXPECT_EQ(readFile(registry + "/a.component"), "old a");
        EXPECT_EQ(namesIn(registry), Strings{"a.component"});
        EXPECT_FALSE(fs::exists(journal));
        for (const std::string& name : namesIn(root))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

// A journal left by a crash: complete with its staged files, the renames are finished (also
// those made before the crash); with a staged file lost, or cut short, it is discarded.
TEST_F(FileTransactionTest, TheNextRunFinishesOrDiscardsWhatACrashLeft) {
    // The state just before the renames: run the commit in a child that dies at its first
    // rename (the crash seam counts from the first call in that process).
    auto crashAtRename = [&](int point) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("ZK_CRASH_AT", std::to_string(point).c_str(), 1);
            zkplatform::FileTransaction transaction(journal);
            transaction.stageContent(registry + "/a.component", "new a");
            transaction.stageContent(root + "/main", "main");
            transaction.commit();
            _exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    };
    // Points: the syncs of a and main (1, 2), of the journal (3), its rename (4) and the sync of
    // its directory (5), then the renames of a (6) and main (7).
    for (int point : {6, 7}) {
        SCOPED_TRACE(point);
        writeFile(registry + "/a.component", "old a");
        fs::remove(root + "/main");
        ASSERT_TRUE(crashAtRename(point));
        ASSERT_TRUE(fs::exists(journal));
        const zkplatform::Recovery recovery = zkplatform::recoverTransaction(journal);
        EXPECT_EQ(recovery.outcome, zkplatform::Recovery::kCompleted) << recovery.detail;
        EXPECT_EQ(recovery.destinations, (Strings{registry + "/a.component", root + "/main"}));
        EXPECT_EQ(readFile(registry + "/a.component"), "new a");
        EXPECT_EQ(readFile(root + "/main"), "main");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(namesIn(registry), Strings{"a.component"});
    }

    // A staged file lost, or damaged (the same size, other bytes: a power cut that kept the name
    // but not the data): nothing is renamed, the staged files and the journal go.
    for (bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "lost" : "damaged");
        writeFile(registry + "/a.component", "old a");
        fs::remove(root + "/main");
        ASSERT_TRUE(crashAtRename(6));
        for (const std::string& name : namesIn(root)) {
            if (name.rfind(".main.tmp", 0) != 0)
                continue;
            if (lost)
                fs::remove(root + "/" + name);
            else
                writeFile(root + "/" + name, "mane");
        }
        const zkplatform::Recovery recovery = zkplatform::recoverTransaction(journal);
        EXPECT_EQ(recovery.outcome, zkplatform::Recovery::kDiscarded);
        EXPECT_NE(recovery.detail.find("is missing or damaged"), std::string::npos)
            << recovery.detail;
        EXPECT_EQ(readFile(registry + "/a.component"), "old a");
        EXPECT_FALSE(fs::exists(root + "/main"));
        EXPECT_EQ(namesIn(registry), Strings{"a.component"});
        for (const std::string& name : namesIn(root))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_FALSE(fs::exists(journal));
    }

    // A journal cut short (no end line) is discarded, although its staged file is whole: the
    // journal of a crashed commit, with its last line taken away.
    writeFile(registry + "/a.component", "old a");
    fs::remove(root + "/main");
    ASSERT_TRUE(crashAtRename(6));
    std::string text = readFile(journal);
    ASSERT_EQ(text.substr(text.size() - 4), "end\n") << text;
    writeFile(journal, text.substr(0, text.size() - 4));
    const zkplatform::Recovery recovery = zkplatform::recoverTransaction(journal);
    EXPECT_EQ(recovery.outcome, zkplatform::Recovery::kDiscarded);
    EXPECT_EQ(recovery.detail, "the journal " + journal + " is incomplete");
    EXPECT_EQ(readFile(registry + "/a.component"), "old a");
    EXPECT_FALSE(fs::exists(root + "/main"));
    EXPECT_EQ(namesIn(registry), Strings{"a.component"});
    for (const std::string& name : namesIn(root))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(journal));
}

// The order of the commit's writes and syncs, read from the crash seam's trace: the staged
// files and the journal are synced before the journal is renamed into place; the renames are
// followed by the syncs of their directories before anything is removed; the removals are synced
// before the journal goes, and its removal is synced too.
TEST_F(FileTransactionTest, EveryRenameAndRemovalIsSyncedBeforeTheNextStep) {
    writeFile(registry + "/marker", "");
    const std::string trace = root + "/trace";
    ::setenv("ZK_CRASH_TRACE", trace.c_str(), 1);
    bool committed = false;
    {
        zkplatform::FileTransaction transaction(journal);
        transaction.stageContent(registry + "/a.component", "new a");
        transaction.stageContent(root + "/main", "main");
        transaction.removeOnCommit(registry + "/marker");
        committed = transaction.commit();
    }
    ::unsetenv("ZK_CRASH_TRACE");
    ASSERT_TRUE(committed);
    Strings steps;
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        std::string step = line.substr(line.find(' ') + 1);
        // Temporary names end in six random characters.
        const size_t tmp = step.find(".tmp");
        if (tmp != std::string::npos)
            step = step.substr(0, tmp + 4);
        steps.push_back(step);
    }
    EXPECT_EQ(steps, (Strings{
                         "sync " + registry + "/.a.component.tmp",
                         "sync " + root + "/.main.tmp",
                         "sync " + work + "/.journal.tmp",
                         "rename " + journal,
                         "sync " + work,
                         "rename " + registry + "/a.component",
                         "rename " + root + "/main",
                         "sync " + root,
                         "sync " + registry,
                         "remove " + registry + "/marker",
                         "sync " + registry,
                         "remove " + journal,
                         "sync " + work,
                     }));
}

// A commit that fails after its renames (a directory that cannot be synced, a marker that cannot
// be removed) says so: the files are in place, the journal stays, and the recovery finishes it.
TEST_F(FileTransactionTest, ACommitThatFailsAfterItsRenamesLeavesItsJournalForTheRecovery) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string marker = registry + "/marker";
    const Case cases[] = {
        {"the registry directory cannot be synced",
         [&] {
             writeFile(marker, "");
             zkplatform::setSyncFaultForTesting(
                 [this](const std::string& path) { return path == registry ? EIO : 0; });
         },
         "cannot sync the directory " + registry + ": " + ::strerror(EIO)},
        {"a marker that cannot be removed", [&] { fs::create_directories(marker + "/inside"); },
         "cannot remove " + marker + ": " + ::strerror(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(marker);
        writeFile(registry + "/a.component", "old a");
        c.arrange();
        {
            zkplatform::FileTransaction transaction(journal);
            ASSERT_TRUE(transaction.stageContent(registry + "/a.component", "new a"));
            transaction.removeOnCommit(marker);
            EXPECT_FALSE(transaction.inPlace());
            EXPECT_FALSE(transaction.commit());
            EXPECT_EQ(transaction.error(), c.error);
            EXPECT_TRUE(transaction.inPlace());
        }
        zkplatform::setSyncFaultForTesting({});
        EXPECT_EQ(readFile(registry + "/a.component"), "new a");
        ASSERT_TRUE(fs::exists(journal));
        fs::remove_all(marker);
        writeFile(marker, "");
        const zkplatform::Recovery recovery = zkplatform::recoverTransaction(journal);
        EXPECT_EQ(recovery.outcome, zkplatform::Recovery::kCompleted) << recovery.detail;
        EXPECT_EQ(readFile(registry + "/a.component"), "new a");
        EXPECT_EQ(namesIn(registry), Strings{"a.component"});
        EXPECT_FALSE(fs::exists(journal));
    }
    // A sync that fails before the renames changes nothing: not in place.
    zkplatform::setSyncFaultForTesting(
        [this](const std::string& path) { return path.rfind(work + "/", 0) == 0 ? EIO : 0; });
    zkplatform::FileTransaction transaction(journal);
    ASSERT_TRUE(transaction.stageContent(registry + "/a.component", "newer a"));
    EXPECT_FALSE(transaction.commit());
    EXPECT_FALSE(transaction.inPlace());
    zkplatform::setSyncFaultForTesting({});
    EXPECT_EQ(transaction.error().rfind("cannot write the journal: cannot sync " + work + "/", 0),
              0u)
        << transaction.error();
    EXPECT_EQ(readFile(registry + "/a.component"), "new a");
}

// A real short write: the file-size limit of a child process stops the write half-way (the
// system's EFBIG). The atomic write reports it, leaves the old file and no temporary file.
TEST_F(FileTransactionTest, ARealShortWriteFailsTheAtomicWrite) {
    const std::string big(64 * 1024, 'x');
    struct Case {
        const char* name;
        std::function<bool()> write;
    } cases[] = {
        {"write", [&] { return zkplatform::writeFileAtomically(registry + "/a.component", big); }},
        {"copy",
         [&] { return zkplatform::copyFileAtomically(work + "/big", registry + "/a.component"); }},
        {"staged",
         [&] {
             zkplatform::FileTransaction transaction(journal);
             return transaction.stageContent(registry + "/a.component", big) &&
                    transaction.commit();
         }},
    };
    writeFile(work + "/big", big);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                4096, 4096
            };
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const bool ok = c.write();
            const bool named =
                zkplatform::lastFileError().find(::strerror(EFBIG)) != std::string::npos;
            _exit(ok ? 1 : named ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: no cause";
        EXPECT_EQ(readFile(registry + "/a.component"), "old a");
        EXPECT_EQ(namesIn(registry), Strings{"a.component"});
    }
}

}  // namespace
