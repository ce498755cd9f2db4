/*
 * Implements the test helpers: a log capture, a registry that records how it was asked, and a
 * component builder. The capture takes over the process-wide log sink and level while it lives and
 * stores each line stripped of prefix and line end; the lookups then copy matching messages out of
 * that list.
 */
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include "zko/log.h"

namespace fs = std::filesystem;

namespace testing_support {

// The sink keeps a pointer to this object, so it must be removed before the object goes away.
LogCapture::LogCapture() : savedLevel_(zko::g_level) {
    zko::g_level = 7;
    zko::setLogSink([this](int level, const std::string& line) {
        std::string message = line;
        // Cuts after the first "- ": "x - y" is stored as "y", and a line without that mark is
        // kept whole.
        const size_t prefixEnd = message.find("- ");
        if (prefixEnd != std::string::npos)
            message.erase(0, prefixEnd + 2);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        lines_.push_back(Line{level, message});
    });
}

// Clears the sink instead of putting an earlier one back, so captures must not be nested.
LogCapture::~LogCapture() {
    zko::setLogSink(nullptr);
    zko::g_level = savedLevel_;
}

std::vector<std::string> LogCapture::at(int level) const {
    std::vector<std::string> result;
    for (const Line& line : lines_)
        if (line.level == level)
            result.push_back(line.message);
    return result;
}

std::vector<std::string> LogCapture::starting(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const Line& line : lines_)
        if (line.message.compare(0, prefix.size(), prefix) == 0)
            result.push_back(line.message);
    return result;
}

zko::ComponentList FakeComponentRegistry::listComponents(const std::string& name, int mode) {
    calls.emplace_back(name, mode);
    return installed;
}

zko::ref_ptr<zko::Component> makeComponent(const std::string& id, const zko::Version& version,
                                           int32_t releaseType, int32_t osType) {
    zko::ref_ptr<zko::Component> component(new zko::Component);
    component->id = id;
    component->version = version;
    component->releaseType = releaseType;
    component->osType = osType;
    return component;
}

}  // namespace testing_support
