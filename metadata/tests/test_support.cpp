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

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path candidate = base / ("zkmeta-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(counter.fetch_add(1)));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
    return (fs::path(path_) / name).string();
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const fs::path target = fs::path(path_) / name;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    return target.string();
}

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

LogCapture::LogCapture() : savedLevel_(zko::g_level) {
    zko::g_level = 7;
    zko::setLogSink([this](int level, const std::string& line) {
        std::string message = line;
        const size_t prefixEnd = message.find("- ");
        if (prefixEnd != std::string::npos)
            message.erase(0, prefixEnd + 2);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        lines_.push_back(Line{level, message});
    });
}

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
