#pragma once
// Small stand-ins for the host services the download tests reach through service/host_access.h,
// plus the toolkit set-up such tests need and a capture of the log.

#include <mutex>
#include <string>
#include <vector>

#include "host/host_interfaces.h"

namespace fakehost {

class FakeNetInfo : public zko::NetInfo {
public:
    std::vector<zko::UpdateCenterEntry> updateCenters() override { return {}; }
    int downloadTimeoutSeconds() override { return timeoutSeconds; }
    int timeoutSeconds = 30;
};

class FakeFileService : public zko::FileService {
public:
    std::string baseDirectory() override { return std::string(); }
    std::string workingDirectory() override { return working; }
    std::string componentRegistryDirectory() override { return std::string(); }
    std::string storeDirectory() override { return std::string(); }
    std::string alternateStoreDirectory() override { return std::string(); }
    bool useAlternateStore() override { return false; }
    bool isUpdateCheckBlocked() override { return false; }
    std::string working;
};

// What netInfo() and fileService() answer; null means the host has no such service.
extern FakeNetInfo* g_netInfo;
extern FakeFileService* g_fileService;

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
