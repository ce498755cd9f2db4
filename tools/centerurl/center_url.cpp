/*
 * Checks a URL and returns the first problem found as a constant string, or null. The scheme
 * decides where the authority starts; the authority is then split into host and port, each with
 * its own rules. What follows the first slash is tested only for blanks and control characters.
 */
#include "tools/centerurl/center_url.h"

#include <cctype>

namespace zkcenterurl {

const char* urlProblem(const std::string& url) {
    static const std::string kPlain = "http://";
    static const std::string kSecure = "https://";
    const bool secure = url.compare(0, kSecure.size(), kSecure) == 0;
    if (!secure && url.compare(0, kPlain.size(), kPlain) != 0)
        return "must be an http:// URL or an https:// URL";
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return "must not contain blanks or control characters";
    }
    const size_t hostStart = secure ? kSecure.size() : kPlain.size();
    const size_t pathStart = url.find('/', hostStart);
    const std::string authority = url.substr(hostStart, pathStart - hostStart);
    std::string host = authority;
    std::string port;
    // Brackets are handled apart because the colons of an IPv6 address would be taken for the one
    // before the port.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos || close == 1)
            return "has a malformed IPv6 address";
        host = authority.substr(1, close - 1);
        for (char c : host) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return "has a malformed IPv6 address";
        }
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return "has a malformed IPv6 address";
            port = rest.substr(1);
            if (port.empty())
                return "has an empty port";
        }
    } else {
        // The first colon splits, so "a:1:2" leaves the port "1:2", which fails the digit test.
        const size_t colon = authority.find(':');
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty())
                return "has an empty port";
        }
        if (host.empty())
            return "has no host name";
        for (char c : host) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
                return "has a host name with characters other than letters, digits, '.', '-' "
                       "and '_'";
        }
    }
    if (!port.empty()) {
        // At most five digits keep the value below 100000, so the sum cannot overflow; leading
        // zeros count as digits.
        if (port.size() > 5)
            return "has a port outside 1 to 65535";
        long value = 0;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return "has a port that is not a number";
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535)
            return "has a port outside 1 to 65535";
    }
    return nullptr;
}

}  // namespace zkcenterurl
