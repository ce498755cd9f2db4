/*
 * Turns the one-line statement of a signed version list into a Statement and back. parseStatement
 * hands the line to readPairs, which splits it and calls back for each known pair; the callback
 * checks numbers, times and digests with the parsers and stores the value. A refused value ends
 * the reading with false, its reason written through fail. No state is kept between calls.
 */
#include "trust/statement.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

namespace zktrust {
namespace {

// Returns false so that a refusal fits in one return statement; `error` may be null.
bool fail(std::string* error, const std::string& reason) {
    if (error)
        *error = reason;
    return false;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so that a leap day comes at its end. 1970-01-01 gives y =
    // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March counts as month 0 and February as 11, e.g. (153 * 1 + 2) / 5 = 31 days before April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

bool parseUtcTime(const std::string& text, int64_t& seconds) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return false;
    auto number = [&text](size_t at, size_t count, uint64_t& out) {
        return parseUnsigned(text.substr(at, count), 9999, out);
    };
    uint64_t year, month, day, hour, minute, second;
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
        !number(14, 2, minute) || !number(17, 2, second))
        return false;
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` is checked before it indexes kDays. February is allowed 29 days here; the leap year
    // test below refuses 2100-02-29.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return false;
    // Written only after all checks, so a refused text leaves the caller's value as it was.
    seconds = daysFromCivil(static_cast<int64_t>(year), static_cast<unsigned>(month),
                            static_cast<unsigned>(day)) *
                  86400 +
              static_cast<int64_t>(hour * 3600 + minute * 60 + second);
    return true;
}

std::string formatUtcTime(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    // Windows takes the two arguments in the reverse order of gmtime_r.
    gmtime_s(&parts, &time);
#else
    gmtime_r(&time, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, so that the sum can't overflow. With max 100, after
        // "10" a digit 0 compares 10 > 10 and 100 is taken; a digit 1 compares 10 > 9 and 101 is
        // refused.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool readPairs(const std::string& line, const std::vector<std::string>& known,
               const std::function<bool(const std::string& key, const std::string& value)>& take,
               std::string* error) {
    std::set<std::string> seen;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ' || line[at] == '\t') {
            ++at;
            continue;
        }
        size_t end = line.find_first_of(" \t", at);
        if (end == std::string::npos)
            end = line.size();
        const std::string pair = line.substr(at, end - at);
        // Moved on before the checks, since an unknown key goes back to the top of the loop by
        // `continue`.
        at = end;
        // The first "=" divides the pair, so a value may hold further ones or be empty; judging
        // that is left to `take`.
        const size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0)
            return fail(error, "\"" + pair + "\" is no key=value pair");
        const std::string key = pair.substr(0, equals);
        if (std::find(known.begin(), known.end(), key) == known.end())
            continue;
        // Comes after the filter, so an unknown key may be repeated.
        if (!seen.insert(key).second)
            return fail(error, key + "= is given twice");
        if (!take(key, pair.substr(equals + 1)))
            return false;
    }
    return true;
}

bool parseStatement(const std::string& text, Statement& out, std::string* error) {
    out = Statement();
    std::set<std::string> seen;
    const bool read = readPairs(
        text, {"serial", "expires", "registry-size", "registry-sha256", "center", "rollout"},
        [&](const std::string& key, const std::string& value) {
            // Presence is noted apart from the values, because serial=0 looks the same as the
            // default of a missing serial.
            seen.insert(key);
            uint64_t number = 0;
            if (key == "serial") {
                if (!parseUnsigned(value, UINT64_MAX, number))
                    return fail(error, "serial=" + value + " is no number");
                out.serial = number;
            } else if (key == "expires") {
                if (!parseUtcTime(value, out.expires))
                    return fail(error,
                                "expires=" + value + " is no UTC time (YYYY-MM-DDTHH:MM:SSZ)");
            } else if (key == "registry-size") {
                if (!parseUnsigned(value, INT64_MAX, number))
                    return fail(error, "registry-size=" + value + " is no number");
                out.registrySize = static_cast<int64_t>(number);
            } else if (key == "registry-sha256") {
                if (!parseSha256Hex(value, out.registrySha256))
                    return fail(error, "registry-sha256=" + value + " is no SHA-256 in hex");
            } else if (key == "rollout") {
                if (!parseUnsigned(value, 100, number))
                    return fail(error, "rollout=" + value + " is no percentage from 0 to 100");
                out.rollout = static_cast<int>(number);
            } else {
                // Reached for center alone; a key added to the list above needs its own branch
                // before this one.
                if (value.empty())
                    return fail(error, "center= names no center");
                out.center = value;
            }
            return true;
        },
        error);
    if (!read)
        return false;
    for (const char* required : {"serial", "expires", "registry-size", "registry-sha256"})
        if (!seen.count(required))
            return fail(error, std::string("the statement has no ") + required + "=");
    return true;
}

std::string formatStatement(const Statement& statement) {
    std::string text = "serial=" + std::to_string(statement.serial) +
                       " expires=" + formatUtcTime(statement.expires) +
                       " registry-size=" + std::to_string(statement.registrySize) +
                       " registry-sha256=" + toHex(statement.registrySha256);
    if (!statement.center.empty())
        text += " center=" + statement.center;
    // 0 is a percentage of its own and is written; the default -1 is not.
    if (statement.rollout >= 0)
        text += " rollout=" + std::to_string(statement.rollout);
    return text;
}

}  // namespace zktrust
