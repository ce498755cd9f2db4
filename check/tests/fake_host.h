#pragma once
// Small stand-ins for the host services the download tests reach through service/host_access.h,
// plus the toolkit set-up such tests need and a capture of the log.

#include <mutex>
#include <string>
#include <vector>

#include "hostimpl/host_environment.h"

namespace fakehost {

// The host's own implementations serve as the fakes.
using FakeNetInfo = hostimpl::NetInfoImpl;
using FakeFileService = hostimpl::FileServiceImpl;

// What netInfo() and fileService() answer; null means the host has no such service.
extern FakeNetInfo* g_netInfo;
extern FakeFileService* g_fileService;
// What downloadTimeoutSeconds() answers (30 unless a test sets it).
extern int g_downloadTimeoutSeconds;
// What downloadSettings() answers besides that timeout (empty unless a test sets them).
extern std::string g_caFile;
extern std::string g_proxy;

// Records the log lines written while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // True when a line of that level carries exactly that message.
    bool logged(int level, const std::string& message) const;
    // True when some line's message starts with `prefix`.
    bool loggedPrefix(const std::string& prefix) const;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace fakehost
