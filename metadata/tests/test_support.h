#pragma once
// Helpers of the metadata tests: a temporary directory, captured log lines, and small fakes of
// the host interfaces the metadata code reaches.

#include <string>
#include <utility>
#include <vector>

#include "host/host_interfaces.h"
#include "testing/testhost/test_host.h"
#include "zko/component.h"

namespace testing_support {

using TempDir = testhost::TempDir;

// Records every log line from construction on, at level 7; restores the defaults at the end.
class LogCapture {
public:
    struct Line {
        int level;
        std::string message;  // the text after the statement prefix, without the end of line
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<Line>& lines() const { return lines_; }
    // Messages logged at `level`.
    std::vector<std::string> at(int level) const;
    // Messages starting with `prefix`, whatever their level.
    std::vector<std::string> starting(const std::string& prefix) const;
    void clear() { lines_.clear(); }

private:
    int savedLevel_;
    std::vector<Line> lines_;
};

// The installed components the tests hand to the comparison.
class FakeComponentRegistry : public zko::ComponentRegistry {
public:
    zko::ComponentList installed;
    std::vector<std::pair<std::string, int>> calls;

    zko::ComponentList listComponents(const std::string& name, int mode) override;
    zko::Component* getComponent(const std::string&) override { return nullptr; }
    zko::Artifact* getArtifact(const std::string&) override { return nullptr; }
};

// "FileService" with a settable working directory: the host's own implementation.
using FakeFileService = hostimpl::FileServiceImpl;

// What fileService() answers in the test executable (null: the host has no "FileService").
void setFileService(zko::FileService* service);

// A component with the given fields.
zko::ref_ptr<zko::Component> makeComponent(const std::string& id, const zko::Version& version,
                                           int32_t releaseType = -1, int32_t osType = -1);

}  // namespace testing_support
