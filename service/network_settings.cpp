// The file is small text of "key = value" lines. Blank lines, lines starting with ';' or '#'
// and the section line "[Network]" are skipped. Every other line must set, once, one of the keys
// below to a value in its range; a line that does not is refused on its own, with a problem that
// names the file, the line and the key, and the key keeps its default (or the value of the line
// that set it first). A section of another name is refused with all of its lines: they are meant
// for something that is not read here.

#include "service/network_settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace zknetwork {

namespace {

constexpr int kDefaultTimeoutSeconds = 30;
constexpr int kMaximumSeconds = 3600;
constexpr int kDefaultUnpackSeconds = 300;
// The lowest speed. Its default stops a server that trickles a byte a second within a minute and
// leaves a 56 kbit/s line (7,000 bytes a second, a third of it for each of three downloads) alone.
constexpr int64_t kDefaultLowSpeedBytes = 100;
constexpr int kDefaultLowSpeedSeconds = 60;
constexpr int64_t kMaximumLowSpeedBytes = 1000000000;
// Far more than the file ever needs; a larger file is not read at all.
constexpr long kMaximumFileSize = 4096;

const char kSection[] = "Network";
const char kKeys[] =
    "DownloadTimeout, UnpackTimeLimit, LowSpeedLimit, LowSpeedTime, CAFile and Proxy";

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// Whole seconds from 1 to kMaximumSeconds, or 0.
int parseSeconds(const std::string& value) {
    if (value.empty() || value.size() > 4)
        return 0;
    int seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return 0;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds >= 1 && seconds <= kMaximumSeconds ? seconds : 0;
}

// Whole bytes a second from 0 to kMaximumLowSpeedBytes, or -1.
int64_t parseBytesPerSecond(const std::string& value) {
    if (value.empty() || value.size() > 10)
        return -1;
    int64_t bytes = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return -1;
        bytes = bytes * 10 + (c - '0');
    }
    return bytes <= kMaximumLowSpeedBytes ? bytes : -1;
}

// Reads at most kMaximumFileSize bytes of a regular file. False when it is not one, is larger, or
// cannot be read.
bool readSmallFile(const std::string& path, std::string* content, std::string* problem) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *problem = "not a readable file";
        return false;
    }
    if (info.st_size > kMaximumFileSize) {
        *problem = "larger than " + std::to_string(kMaximumFileSize) + " bytes";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *problem = "cannot be opened";
        return false;
    }
    char buffer[kMaximumFileSize + 1];
    const size_t count = std::fread(buffer, 1, sizeof buffer, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || count > static_cast<size_t>(kMaximumFileSize)) {
        *problem = failed ? "cannot be read"
                          : "larger than " + std::to_string(kMaximumFileSize) + " bytes";
        return false;
    }
    content->assign(buffer, count);
    return true;
}

}  // namespace

NetworkSettings readNetworkSettings(const std::string& path) {
    NetworkSettings all;
    zkplatform::HttpSettings& settings = all.http;
    settings.timeoutSeconds = kDefaultTimeoutSeconds;
    settings.lowSpeedBytesPerSecond = kDefaultLowSpeedBytes;
    settings.lowSpeedSeconds = kDefaultLowSpeedSeconds;
    all.unpackSeconds = kDefaultUnpackSeconds;
    if (path.empty())
        return all;
    std::string content;
    std::string problem;
    if (!readSmallFile(path, &content, &problem)) {
        all.problems.push_back("Download timeout file " + path + " ignored: " + problem);
        return all;
    }
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    int number = 0;
    auto refuse = [&](const std::string& why, const std::string& instead = "the line is ignored") {
        all.problems.push_back("Network settings " + path + ":" + std::to_string(number) + ": " +
                               why + "; " + instead);
    };
    bool inUnknownSection = false;
    std::map<std::string, int> seen;  // key -> the line that set it first
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++number;
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);  // a byte order mark
        line = trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        const size_t close = line[0] == '[' ? line.find(']') : std::string::npos;
        const std::string after = close == std::string::npos ? "" : trimmed(line.substr(close + 1));
        if (close != std::string::npos && (after.empty() || after[0] == ';' || after[0] == '#')) {
            const std::string section = trimmed(line.substr(1, close - 1));
            inUnknownSection = section != kSection;
            if (inUnknownSection)
                refuse("unknown section [" + section + "] (the file's only section is [" +
                           kSection + "])",
                       "the section is ignored with all of its lines");
            continue;
        }
        if (inUnknownSection)
            continue;
        const size_t equals = line.find('=');
        const std::string key = equals == std::string::npos ? "" : trimmed(line.substr(0, equals));
        if (key.empty()) {
            refuse("\"" + line + "\" is not a key = value line (nor a [section] or a comment)");
            continue;
        }
        const std::string value = trimmed(line.substr(equals + 1));
        const bool known = key == "DownloadTimeout" || key == "UnpackTimeLimit" ||
                           key == "LowSpeedLimit" || key == "LowSpeedTime" || key == "CAFile" ||
                           key == "Proxy";
        if (!known) {
            refuse("unknown key " + key + " (the keys are " + kKeys + ")");
            continue;
        }
        const auto first = seen.emplace(key, number);
        if (!first.second) {
            refuse(key + " is set again (first on line " + std::to_string(first.first->second) +
                   ")");
            continue;
        }
        auto badValue = [&](const std::string& range, const std::string& fallback) {
            refuse(key + " must be " + range + ", not \"" + value + "\"",
                   "the line is ignored and " + key + " stays " + fallback);
        };
        const std::string seconds = "whole seconds from 1 to " + std::to_string(kMaximumSeconds);
        if (key == "DownloadTimeout") {
            if (const int n = parseSeconds(value))
                settings.timeoutSeconds = n;
            else
                badValue(seconds, std::to_string(kDefaultTimeoutSeconds));
        } else if (key == "UnpackTimeLimit") {
            if (const int n = parseSeconds(value))
                all.unpackSeconds = n;
            else
                badValue(seconds, std::to_string(kDefaultUnpackSeconds));
        } else if (key == "LowSpeedLimit") {
            const int64_t bytes = parseBytesPerSecond(value);
            if (bytes >= 0)
                settings.lowSpeedBytesPerSecond = bytes;
            else
                badValue(
                    "whole bytes per second from 0 to " + std::to_string(kMaximumLowSpeedBytes),
                    std::to_string(kDefaultLowSpeedBytes));
        } else if (key == "LowSpeedTime") {
            if (const int n = parseSeconds(value))
                settings.lowSpeedSeconds = n;
            else
                badValue(seconds, std::to_string(kDefaultLowSpeedSeconds));
        } else if (key == "CAFile") {
            settings.caFile = value.empty() || value[0] == '/' ? value : directory + "/" + value;
        } else {
            settings.proxy = value;
        }
    }
    return all;
}

}  // namespace zknetwork
