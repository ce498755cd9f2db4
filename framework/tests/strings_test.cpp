/*
 * Compares the text helpers of zko with exact results: conversion between UTF-8 and wide text,
 * shortening, replacing, cutting addresses out of URLs, and parsing and printing Version. The
 * tests share no state, only the helper wide(), which builds text from raw code units. Where a
 * test has a local array of cases, one loop applies the same checks to each row, so a new case is
 * one more row.
 */
#include <string>

#include <gtest/gtest.h>

#include "zko/strings.h"
#include "zko/version.h"

namespace {

wxString wide(std::initializer_list<wchar_t> units) {
    return wxString(std::wstring(units));
}

TEST(Utf8, ValidTextRoundTrips) {
    // The sequences are two, three and four bytes long, which covers each length of a multibyte
    // UTF-8 character.
    const std::string text = "plain \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 end";  // é, 中, 😀
    const wxString unicode = zko::toUnicode(text);
    EXPECT_EQ(unicode, wxString(L"plain \u00e9\u4e2d\U0001F600 end"));
    EXPECT_EQ(zko::toAnsi(unicode), text);
    EXPECT_EQ(zko::toAnsi(L"\u00e9"), "\xc3\xa9");
}

TEST(Utf8, MalformedNarrowTextBecomesReplacementCharacters) {
    struct Case {
        // Both string types carry their length, so the last row can hold a zero in the middle and
        // shows that conversion does not stop there.
        std::string narrow;
        std::wstring expected;
    };
    // A byte that cannot belong to a valid sequence gives one U+FFFD by itself. After \xe0 a valid
    // second byte is at least \xa0, so in "\xe0\x80\xaf" the \x80 does not continue it and three
    // bytes give three replacements. A valid byte behind a broken lead byte is kept, as the "("
    // shows.
    const Case cases[] = {
        {"\xff", L"\uFFFD"},
        {"a\xc3", L"a\uFFFD"},                              // truncated sequence at the end
        {"\xc3(", L"\uFFFD("},                              // lead byte without continuation
        {"\xc0\xaf", L"\uFFFD\uFFFD"},                      // overlong "/"
        {"\xe0\x80\xaf", L"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
        {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\x80x", L"\uFFFDx"},                              // stray continuation byte
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        const wxString result = zko::toUnicode(c.narrow);
        EXPECT_EQ(result.ToStdWstring(), c.expected) << "input bytes: " << c.narrow.size();
        // The replacement is itself valid UTF-8 on the way back.
        EXPECT_EQ(zko::toUnicode(zko::toAnsi(result)), result);
    }
}

TEST(Utf8, InvalidWideTextBecomesEncodedReplacementCharacter) {
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_EQ(zko::toAnsi(wide({L'a', static_cast<wchar_t>(0xD800), L'b'})),
              "a" + replacement + "b");
    EXPECT_EQ(zko::toAnsi(wide({static_cast<wchar_t>(0xDFFF)})), replacement);
    // These values need a wchar_t of four bytes. With two bytes the casts would cut them off, and
    // the pair below would be one valid character.
    if (sizeof(wchar_t) == 4) {
        // 0x110000 is the first value past the last code point, and 0x7FFFFFFF the largest that a
        // signed 32-bit wchar_t can hold.
        EXPECT_EQ(zko::toAnsi(wide({static_cast<wchar_t>(0x110000)})), replacement);
        EXPECT_EQ(zko::toAnsi(wide({static_cast<wchar_t>(0x7FFFFFFF)})), replacement);
        // A surrogate pair in UTF-32 text is two lone surrogates.
        EXPECT_EQ(zko::toAnsi(wide({static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)})),
                  replacement + replacement);
    }
}

TEST(Utf8, NullPointersGiveEmptyText) {
    EXPECT_EQ(zko::toAnsi(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_TRUE(zko::toUnicode(static_cast<const char*>(nullptr)).empty());
    EXPECT_EQ(zko::toUnicode("abc"), wxString("abc"));
}

TEST(LimitStringSize, KeepsHeadAndTailAroundAnEllipsis) {
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    };
    const std::string e = "\xc3\xa9";  // one code point, two bytes
    // The limit counts code points and includes the three dots. Limit 8 leaves five characters,
    // three for the head and two for the tail, so the odd one goes to the head. Limit 4 leaves one
    // and no tail, and up to 3 the text is just cut without dots. Nine é with limit 5 keep one on
    // each side; counting bytes could split a character.
    const Case cases[] = {
        {"abcdef", 10, "abcdef"},      {"abcdef", 6, "abcdef"},
        {"abcdefghij", 7, "ab...ij"},  {"abcdefghij", 8, "abc...ij"},
        {"abcdefghij", 4, "a..."},     {"abcdefghij", 3, "abc"},
        {"abcdefghij", 0, ""},         {e + e + e + e + e + e + e + e + e, 5, e + "..." + e},
        {e + e + e + e + e, 2, e + e}, {"", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zko::limitStringSize(c.text, c.limit), c.expected)
            << c.text << " limit " << c.limit;
}

TEST(ReplaceSubString, ReplacesEveryOccurrenceWithoutRescanning) {
    struct Case {
        const wchar_t* text;
        const wchar_t* from;
        const wchar_t* to;
        const wchar_t* expected;
        size_t count;
    };
    // The search goes on behind the inserted text: replacing a by aa in "aaa" makes three
    // replacements and six letters, while searching the result again would not end. Matches do not
    // overlap, so "aaaa" holds "aa" twice. An empty search text matches nothing and gives 0.
    const Case cases[] = {
        {L"!server/!dir/!server", L"!server", L"http://h", L"http://h/!dir/http://h", 2},
        {L"aaa", L"a", L"aa", L"aaaaaa", 3},
        {L"aaaa", L"aa", L"b", L"bb", 2},
        {L"abc", L"x", L"y", L"abc", 0},
        {L"abc", L"", L"y", L"abc", 0},
        {L"\u4e2d!x\u4e2d", L"\u4e2d", L"", L"!x", 2},
    };
    for (const Case& c : cases) {
        wxString text(c.text);
        // The text is changed in place and the number of replacements returned, so both are
        // checked.
        EXPECT_EQ(zko::replaceSubString(text, c.from, c.to), c.count) << c.text;
        EXPECT_EQ(text, wxString(c.expected)) << c.text;
    }
}

TEST(ServerUrls, AddressAndDirectory) {
    struct Case {
        const wchar_t* url;
        const wchar_t* address;
        const wchar_t* directory;
    };
    const Case cases[] = {
        {L"http://h:8080/center/registry.rar", L"http://h:8080", L"http://h:8080/center"},
        {L"h:8080/center/registry.rar", L"http://h:8080", L"http://h:8080/center"},
        {L"https://h/a/b/c.rar?x=1/2#frag/x", L"https://h", L"https://h/a/b"},
        {L"http://h", L"http://h", L"http://h"},
        {L"http://h/", L"http://h", L"http://h"},
        {L"http://h/file.rar", L"http://h", L"http://h"},
        {L"http://h?q=/x", L"http://h", L"http://h"},
        {L"  http://h/a/b  ", L"http://h", L"http://h/a"},
        {L"localhost", L"http://localhost", L"http://localhost"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zko::getServerAddressWithHttp(c.url), wxString(c.address)) << c.url;
        EXPECT_EQ(zko::getServerDirectoryWithHttp(c.url), wxString(c.directory)) << c.url;
    }
}

TEST(Version, ParsesTheTextForms) {
    struct Case {
        const char* text;
        bool ok;
        zko::Version expected;
    };
    const Case cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"1", true, {1, 0, 0, 0}},
        {"1.2", true, {1, 2, 0, 0}},
        {"1.2.3", true, {1, 2, 3, 0}},
        {" \t1.2.3 \r\n", true, {1, 2, 3, 0}},
        {"01.002", true, {1, 2, 0, 0}},
        {"-1.+2.3.-4", true, {-1, 2, 3, -4}},
        {"2147483647.-2147483648", true, {2147483647, -2147483647 - 1, 0, 0}},
        {"", false, {0, 0, 0, 0}},
        {"   ", false, {0, 0, 0, 0}},
        {"x", false, {0, 0, 0, 0}},
        {"1.x", false, {1, 0, 0, 0}},
        {"1.2.3.4.5", false, {1, 2, 3, 4}},
        {"1.2.3.4.", false, {1, 2, 3, 4}},
        {"1.2.", false, {1, 2, 0, 0}},
        {"1..2", false, {1, 0, 0, 0}},
        {"1 .2", false, {1, 0, 0, 0}},
        {"1.2 3", false, {1, 2, 0, 0}},
        {"2147483648", false, {0, 0, 0, 0}},
        {"1.-2147483649", false, {1, 0, 0, 0}},
        {"99999999999999999999999", false, {0, 0, 0, 0}},
        {"--1", false, {0, 0, 0, 0}},
        {"+", false, {0, 0, 0, 0}},
        {"1,2", false, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        zko::Version v(9, 9, 9, 9);
        EXPECT_EQ(v.fromString(c.text), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v.toString(), c.expected.toString()) << '"' << c.text << '"';
    }
}

TEST(Version, PrintsFourSignedNumbers) {
    EXPECT_EQ(zko::Version(-1, 2, 0, 2147483647).toString(), "-1.2.0.2147483647");
    EXPECT_EQ(zko::Version().toString(), "0.0.0.0");
    zko::Version back;
    // The smallest int is written as a difference because the literal 2147483648 does not fit in
    // int before the minus applies.
    ASSERT_TRUE(back.fromString(zko::Version(-2147483647 - 1, 5, 0, 12).toString()));
    EXPECT_EQ(back, zko::Version(-2147483647 - 1, 5, 0, 12));
}

}  // namespace
