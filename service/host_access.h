#pragma once
// Module-wide access to the host's services. None of these functions takes a reference on what it
// returns: the host keeps its services alive. All of them are called on the main thread.

#include "host/host_interfaces.h"
#include "platform/http_input_stream.h"

namespace zko {
class Event;
}

// "ConfigInfo" from the InfoRegistry, or null when the registry or the service is missing.
zko::ConfigInfo* configInfo();
// "NetInfo" from the InfoRegistry, or null.
zko::NetInfo* netInfo();
// "FileService" from the ServiceRegistry (flag passed on; every caller passes 1), or null.
zko::FileService* fileService(int flag);
// The host's installed components, or null.
zko::ComponentRegistry* componentRegistry();
// Posts the event on the host's event bus; does nothing when the host has no bus.
void postEvent(zko::Event* event);
// The posting procedure every site uses: takes one reference on the new event, posts it with
// postEvent, and releases the reference (which destroys the event unless the bus kept it).
void postNewEvent(zko::Event* event);
// The resource file of the component "updateservice" that may set the download timeout, the
// extra trusted CAs and the proxy.
constexpr const char kDownloadTimeoutResource[] = "network.ini";
// The receive timeout, in seconds, of every download (the check's and the artifacts'): what keeps
// a stalled server from holding a download thread for ever. 30, unless the optional resource file
// "network.ini" of the component "updateservice" sets "DownloadTimeout=N" (1 to 3600). A line of
// the file that it does not take (an unknown key or section, a key set again, a bad value, a line
// that is no "key = value") is refused with one log line at level 5 that names the file and the
// line (service/network_settings.h); a file that cannot be read is ignored with one such line.
int downloadTimeoutSeconds();
// Everything the downloads take from "network.ini": the timeout as above, "CAFile=" (a PEM file
// of extra trusted CAs, relative to the file's directory or absolute), "Proxy=" (the proxy URL
// of every download, over the environment's) and the lowest speed, "LowSpeedLimit=" bytes a second
// (100; 0 for none) over "LowSpeedTime=" seconds (60). Read anew at every call, on the main thread.
// Every call hands out the module's one connection cache (made by the first call), so the
// downloads reuse their connections; each thread keeps it, through its settings, until the
// thread is gone.
zkplatform::HttpSettings downloadSettings();
// For tests: the transport every later downloadSettings() names (HttpSettings::streams), so the
// download threads read scripted streams instead of servers; empty for libcurl's again.
void setHttpStreamsForTesting(std::shared_ptr<const zkplatform::HttpStreamFactory> streams);
// Lets go of the module's reference to that cache, once the service and its download threads are
// gone (the unload, service/registration.h); a later downloadSettings() makes a new one.
void releaseDownloadConnections();
// How long the extraction tool may take to unpack one artifact of an update before it is ended
// and the artifact fails: 300 seconds, unless "network.ini" sets "UnpackTimeLimit=N" (1 to
// 3600); a value out of range is refused as above. Main thread.
int unpackTimeLimitSeconds();
