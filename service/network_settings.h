#pragma once
// The reader of "network.ini", the optional resource file of the component "updateservice" that
// sets the downloads and the unpacking (service/host_access.h). One reader for the service, which
// applies the file, and for hosts that check it ahead of a run (zkhost): both name the same
// problems in the same words. It uses no host service and no toolkit; any thread.

#include <string>
#include <vector>

#include "platform/http_input_stream.h"

namespace zknetwork {

// What the file sets over the defaults, and every part of it that is refused.
struct NetworkSettings {
    // The timeout, the CA file, the proxy and the lowest speed; no connection cache.
    zkplatform::HttpSettings http;
    int unpackSeconds = 300;
    // One sentence for each reason a part of the file is not used, in the order of its lines
    // (none for a file that is used whole). Each names the file and, for a line, its number and
    // what the service does instead: "Network settings <path>:<line>: <why>; the line is
    // ignored", or, for the file as a whole, "Download timeout file <path> ignored: <why>".
    std::vector<std::string> problems;
};

// The defaults (timeout 30 s, unpacking 300 s, lowest speed 100 bytes a second over 60 s), over
// which the file at `path` is read; an empty path (the host has no such resource) is the defaults
// alone.
NetworkSettings readNetworkSettings(const std::string& path);

}  // namespace zknetwork
