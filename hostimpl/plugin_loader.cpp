#include "hostimpl/plugin_loader.h"

#include <algorithm>

#include "zko/files.h"

namespace hostimpl {

namespace {

#ifdef _WIN32
const char* const kPluginExtension = "dll";
#else
const char* const kPluginExtension = "so";
#endif

std::string baseName(const std::string& path) {
    // Either separator counts, so "plugins/a.so" gives "a.so"; a path without one is returned
    // whole.
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

size_t PluginLoader::loadDirectory(const std::string& directory) {
    if (!zko::fileExists(directory)) {
        failures_.push_back({directory, "no such plug-in directory"});
        return 0;
    }
    size_t count = 0;
    for (const auto& path : zko::getAllFilesOfExternsion(directory, kPluginExtension))
        if (load(path))
            ++count;
    return count;
}

bool PluginLoader::load(const std::string& path) {
    const std::string name = baseName(path);
    auto library = std::make_unique<zkplatform::LoadableLibrary>();
    if (!library->load(path)) {
        failures_.push_back({name, library->error()});
        return false;
    }
    libraries_.push_back(std::move(library));
    names_.push_back(name);
    return true;
}

void PluginLoader::unloadAll() {
    while (!libraries_.empty()) {
        libraries_.pop_back();
        names_.pop_back();
    }
}

}  // namespace hostimpl
