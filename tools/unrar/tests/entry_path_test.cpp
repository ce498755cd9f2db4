/*
 * Pins down two path rules: how an entry name is cleaned and which symlink targets are accepted.
 * Both functions return null for an accepted input or a short reason for a refused one, and hand
 * the cleaned path back through their last argument. Fixed tables cover each rule by itself. The
 * last test then feeds the same link and target pairs to the RAR writer and expects it to accept
 * exactly those the tool accepts.
 */
#include "entry_path.h"

#include <gtest/gtest.h>

#include <string>

#include "rar_writer.h"
#include "tool_test_support.h"

namespace {

TEST(CleanEntryPath, Table) {
    const struct {
        const char* name;
        const char* clean;   // expected result, or null when refused
        const char* reason;  // expected reason when refused
    } cases[] = {
        {"a/b.txt", "a/b.txt", nullptr},
        {"./a//b/./c", "a/b/c", nullptr},
        {"dir/", "dir", nullptr},
        {"a\\b", "a/b", nullptr},
        {"./", "", nullptr},
        {"a..b/..c", "a..b/..c", nullptr},
        {"..", nullptr, "has a .. component"},
        {"a/../b", nullptr, "has a .. component"},
        {"a\\..\\b", nullptr, "has a .. component"},
        {"/etc/passwd", nullptr, "is an absolute path"},
        {"\\\\server\\share", nullptr, "is an absolute path"},
        {"\\etc", nullptr, "is an absolute path"},
        {"C:/x", nullptr, "has a drive letter"},
        {"c:x", nullptr, "has a drive letter"},
        {"C:\\x", nullptr, "has a drive letter"},
        {"./C:y", nullptr, "has a drive letter"},
        {"./C:/z", nullptr, "has a drive letter"},
        {".\\D:\\w", nullptr, "has a drive letter"},
        {".//./c:", nullptr, "has a drive letter"},
        {"a/C:x", "a/C:x", nullptr},
    };
    for (const auto& c : cases) {
        // Preset so that the refused rows can show that a refusal leaves the output argument
        // untouched.
        std::string clean = "unchanged";
        const char* reason = zkunrar::cleanEntryPath(c.name, clean);
        // This tests the pointer, not the text: "./" expects an empty clean path and still counts
        // as accepted.
        if (c.clean) {
            EXPECT_EQ(reason, nullptr) << c.name << ": " << reason;
            EXPECT_EQ(clean, c.clean) << c.name;
        } else {
            EXPECT_STREQ(reason, c.reason) << c.name;
            EXPECT_EQ(clean, "unchanged") << c.name;
        }
    }
}

// The link's own directory sets how far a target may climb: a/b/l has two levels above it, so
// ../../x ends at x in the destination, while a/l has one and the same target is refused.
TEST(CheckSymlinkTarget, Table) {
    const struct {
        const char* link;  // clean path of the link
        const char* target;
        const char* reason;  // null when accepted
    } cases[] = {
        {"l", "file.txt", nullptr},
        {"l", "./dir/./file", nullptr},
        {"a/b/l", "../../x", nullptr},
        {"a/l", "..", nullptr},
        {"l", "..", "points outside the destination"},
        {"a/l", "../../x", "points outside the destination"},
        {"a/l", "..\\..\\x", "points outside the destination"},
        {"l", "x/../y", "has a .. component after a name in its target"},
        {"l", "/etc", "points to an absolute path"},
        {"l", "C:\\Windows", "points to an absolute path"},
        {"l", "./C:x", "points to an absolute path"},
        {"l", ".\\D:\\w", "points to an absolute path"},
        {"l", "", "has an empty target"},
    };
    for (const auto& c : cases) {
        std::string clean;
        // EXPECT_STREQ treats two null pointers as equal, so this one check serves accepted and
        // refused rows alike.
        EXPECT_STREQ(zkunrar::checkSymlinkTarget(c.link, c.target, clean), c.reason)
            << c.link << " -> " << c.target;
    }
    std::string clean;
    ASSERT_EQ(zkunrar::checkSymlinkTarget("a/l", "..\\b", clean), nullptr);
    EXPECT_EQ(clean, "../b");
}

// The RAR writer makes only the links the tool extracts: one rule for both.
TEST(CheckSymlinkTarget, TheWriterFollowsTheSameRule) {
    zktest::TempDir tmp;
    // Depths 0, 1 and 2, so that "../../x" is refused for the first two and accepted for d/e/l,
    // while "../../../x" is refused for all three.
    const char* const links[] = {"l", "d/l", "d/e/l"};
    const char* const targets[] = {"x",    "x/../y", "./x/../y", "../x",    "../../x", "../../../x",
                                   "..",   "./C:x",  "c:/x",     "/x",      "a/./b",   "./../x",
                                   "x/..", "../d/x", ".",        "../C:/x", "x//y/",   "../x/../y"};
    for (const char* link : links) {
        for (const char* target : targets) {
            SCOPED_TRACE(std::string(link) + " -> " + target);
            std::string clean;
            const bool tool = zkunrar::checkSymlinkTarget(link, target, clean) == nullptr;
            // A new writer for each pair keeps a refused link from affecting the next round.
            zkrar::RarWriter w;
            ASSERT_TRUE(w.create(tmp / "a.rar"));
            EXPECT_EQ(w.addSymlink(link, target), tool) << w.error();
            w.close();
        }
    }
}

}  // namespace
