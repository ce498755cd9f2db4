#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust/statement.h"

namespace {

// Lower case, as toHex() writes it, so that it can be compared with formatted output directly.
const std::string kHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Statement, ReadsItsKeysIgnoresUnknownOnesAndRoundTrips) {
    zktrust::Statement statement;
    std::string error;
    // Besides the known keys the text has unknown ones at both ends, one with an empty value, and
    // both a double blank and a tab as separators.
    ASSERT_TRUE(
        zktrust::parseStatement("future=yes serial=12  expires=2027-01-31T00:00:00Z\t"
                                "registry-size=5123 registry-sha256=" +
                                    kHex + " center=north x=",
                                statement, &error))
        << error;
    EXPECT_EQ(statement.serial, 12u);
    // 20849 days after 1970-01-01, times 86400.
    EXPECT_EQ(statement.expires, 1801353600);
    EXPECT_EQ(statement.registrySize, 5123);
    EXPECT_EQ(zktrust::toHex(statement.registrySha256), kHex);
    EXPECT_EQ(statement.center, "north");

    zktrust::Statement again;
    ASSERT_TRUE(zktrust::parseStatement(zktrust::formatStatement(statement), again));
    // Unknown keys and odd spacing are gone, and the keys stand in the formatter's own order.
    EXPECT_EQ(zktrust::formatStatement(again),
              "serial=12 expires=2027-01-31T00:00:00Z "
              "registry-size=5123 registry-sha256=" +
                  kHex + " center=north");
}

TEST(Statement, RefusesWhatIsNotOfTheForm) {
    const std::string rest = " registry-size=1 registry-sha256=" + kHex;
    // Each text comes with the first error that reading from left to right meets.
    // 18446744073709551616 is one more than a uint64_t holds, 2027 is no leap year, and hour 24 is
    // refused even at midnight. In the last text the tab ends the pair, so only the part before it
    // is quoted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the statement has no serial="},
        {"serial=1 expires=2027-01-31T00:00:00Z registry-size=1",
         "the statement has no registry-sha256="},
        {"serial=1 serial=2 expires=2027-01-31T00:00:00Z" + rest, "serial= is given twice"},
        {"serial=-1 expires=2027-01-31T00:00:00Z" + rest, "serial=-1 is no number"},
        {"serial=18446744073709551616 expires=2027-01-31T00:00:00Z" + rest,
         "serial=18446744073709551616 is no number"},
        {"serial=1 expires=2027-01-31" + rest,
         "expires=2027-01-31 is no UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
        {"serial=1 expires=2027-02-29T00:00:00Z" + rest,
         "expires=2027-02-29T00:00:00Z is no UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
        {"serial=1 expires=2027-01-31T24:00:00Z" + rest,
         "expires=2027-01-31T24:00:00Z is no UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
        {"serial=1 expires=2027-01-31T00:00:00Z registry-size=1 registry-sha256=abc",
         "registry-sha256=abc is no SHA-256 in hex"},
        {"serial=1 expires=2027-01-31T00:00:00Z center=" + rest, "center= names no center"},
        {"timestamp:1700000000\tfile:x", "\"timestamp:1700000000\" is no key=value pair"},
    };
    for (const auto& c : cases) {
        zktrust::Statement statement;
        std::string error;
        EXPECT_FALSE(zktrust::parseStatement(c.first, statement, &error)) << c.first;
        EXPECT_EQ(error, c.second) << c.first;
    }
}

TEST(Statement, UtcTimes) {
    int64_t seconds = 0;
    ASSERT_TRUE(zktrust::parseUtcTime("2024-02-29T23:59:59Z", seconds));
    // One second before 2024-03-01T00:00:00Z, so the leap day is counted in full.
    EXPECT_EQ(seconds, 1709251199);
    EXPECT_EQ(zktrust::formatUtcTime(seconds), "2024-02-29T23:59:59Z");
    ASSERT_TRUE(zktrust::parseUtcTime("1970-01-01T00:00:00Z", seconds));
    EXPECT_EQ(seconds, 0);
    // 25 characters instead of 20: offsets are not converted but refused.
    EXPECT_FALSE(zktrust::parseUtcTime("2024-02-29T23:59:59+01:00", seconds));
    // Divisible by 100 but not by 400, so 2100 has no leap day.
    EXPECT_FALSE(zktrust::parseUtcTime("2100-02-29T00:00:00Z", seconds));
}

}  // namespace
