// The settings of the downloads, from the optional resource file "network.ini" of the component
// "updateservice". The file is small text of "key=value" lines; blank lines, lines starting with
// ';' or '#' and section lines ("[Network]") are skipped, other keys are ignored. Read are
// "DownloadTimeout" (whole seconds from 1 to 3600; 30 without it), "CAFile" (a PEM file of extra
// trusted certificate authorities, relative to the file's directory or absolute) and "Proxy" (the
// proxy URL of every download, over the environment's); also "UnpackTimeLimit" (whole seconds
// from 1 to 3600; 300 without it), the time the extraction tool is given for one artifact, and
// the lowest speed of a download: "LowSpeedLimit" (whole bytes a second from 0, for none, to
// 1000000000; 100 without it) over "LowSpeedTime" (whole seconds from 1 to 3600; 60 without it).

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "host/host_interfaces.h"
#include "host/invoke.h"
#include "service/host_access.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

constexpr int kDefaultTimeoutSeconds = 30;
constexpr int kMaximumTimeoutSeconds = 3600;
constexpr int kDefaultUnpackSeconds = 300;
// Far more than the file ever needs; a larger file is not read at all.
constexpr long kMaximumFileSize = 4096;
const char kTimeoutKey[] = "DownloadTimeout";
const char kCaFileKey[] = "CAFile";
const char kProxyKey[] = "Proxy";
const char kUnpackKey[] = "UnpackTimeLimit";

// The lowest speed. Its default stops a server that trickles a byte a second within a minute and
// leaves a 56 kbit/s line (7,000 bytes a second, a third of it for each of three downloads) alone.
constexpr int64_t kDefaultLowSpeedBytes = 100;
constexpr int kDefaultLowSpeedSeconds = 60;
constexpr int64_t kMaximumLowSpeedBytes = 1000000000;
const char kLowSpeedLimitKey[] = "LowSpeedLimit";
const char kLowSpeedTimeKey[] = "LowSpeedTime";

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

// The module's reference to the connection cache of its downloads. No destructor of its own, like
// the service holder (service/registration.h): the order in which a module's statics go at its
// unload does not decide when the cache goes. Main thread.
std::shared_ptr<zkplatform::HttpConnectionCache>* g_connections = nullptr;
// The tests' transport (setHttpStreamsForTesting); empty in the module. Main thread.
std::shared_ptr<const zkplatform::HttpStreamFactory> g_streams;

struct ServiceSettings {
    zkplatform::HttpSettings http;
    int unpackSeconds = kDefaultUnpackSeconds;
};

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// Whole seconds in range, or 0.
int parseSeconds(const std::string& value) {
    if (value.empty() || value.size() > 4)
        return 0;
    int seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return 0;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds >= 1 && seconds <= kMaximumTimeoutSeconds ? seconds : 0;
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

// What the file sets over `settings`; one log line for every reason a part of it is ignored.
void settingsFromFile(const std::string& path, ServiceSettings* all) {
    zkplatform::HttpSettings* settings = &all->http;
    std::string content;
    std::string problem;
    if (!readSmallFile(path, &content, &problem)) {
        zko::logLine(5, "Download timeout file ", path, " ignored: ", problem);
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    bool timeoutIgnored = false;
    size_t start = 0;
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = trimmed(content.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (key == kTimeoutKey && !timeoutIgnored) {
            const int seconds = parseSeconds(value);
            if (seconds == 0) {
                zko::logLine(5, "Download timeout file ", path, " ignored: ", kTimeoutKey,
                             " must be whole seconds from 1 to ", kMaximumTimeoutSeconds);
                settings->timeoutSeconds = kDefaultTimeoutSeconds;
                timeoutIgnored = true;
            } else {
                settings->timeoutSeconds = seconds;
            }
        } else if (key == kCaFileKey) {
            settings->caFile = value.empty() || value[0] == '/' ? value : directory + "/" + value;
        } else if (key == kProxyKey) {
            settings->proxy = value;
        } else if (key == kUnpackKey) {
            const int seconds = parseSeconds(value);
            if (seconds == 0)
                zko::logLine(5, "Download timeout file ", path, " ignored: ", kUnpackKey,
                             " must be whole seconds from 1 to ", kMaximumTimeoutSeconds);
            else
                all->unpackSeconds = seconds;
        } else if (key == kLowSpeedLimitKey) {
            const int64_t bytes = parseBytesPerSecond(value);
            if (bytes < 0)
                zko::logLine(5, "Download timeout file ", path, " ignored: ", kLowSpeedLimitKey,
                             " must be whole bytes per second from 0 to ", kMaximumLowSpeedBytes);
            else
                settings->lowSpeedBytesPerSecond = bytes;
        } else if (key == kLowSpeedTimeKey) {
            const int seconds = parseSeconds(value);
            if (seconds == 0)
                zko::logLine(5, "Download timeout file ", path, " ignored: ", kLowSpeedTimeKey,
                             " must be whole seconds from 1 to ", kMaximumTimeoutSeconds);
            else
                settings->lowSpeedSeconds = seconds;
        }
    }
}

ServiceSettings serviceSettings() {
    ServiceSettings settings;
    settings.http.timeoutSeconds = kDefaultTimeoutSeconds;
    settings.http.lowSpeedBytesPerSecond = kDefaultLowSpeedBytes;
    settings.http.lowSpeedSeconds = kDefaultLowSpeedSeconds;
    auto* registry = static_cast<zko::ResourceRegistry*>(invoke(zko::kResourceRegistryId));
    zko::ComponentResources* resources =
        registry ? registry->getResources("updateservice", 1) : nullptr;
    if (!resources)
        return settings;
    const wxString path = resources->getResourcePath(kDownloadTimeoutResource);
    if (!path.empty())
        settingsFromFile(zko::toAnsi(path), &settings);
    return settings;
}

}  // namespace

zkplatform::HttpSettings downloadSettings() {
    zkplatform::HttpSettings settings = serviceSettings().http;
    if (!g_connections)
        g_connections = new std::shared_ptr<zkplatform::HttpConnectionCache>(
            zkplatform::makeHttpConnectionCache());
    settings.connections = *g_connections;
    settings.streams = g_streams;
    return settings;
}

void setHttpStreamsForTesting(std::shared_ptr<const zkplatform::HttpStreamFactory> streams) {
    g_streams = std::move(streams);
}

void releaseDownloadConnections() {
    delete g_connections;
    g_connections = nullptr;
}

int downloadTimeoutSeconds() {
    return serviceSettings().http.timeoutSeconds;
}

int unpackTimeLimitSeconds() {
    return serviceSettings().unpackSeconds;
}
