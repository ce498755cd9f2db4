#pragma once
// Loads the plug-in modules of a directory with the platform's loader (zkplatform::LoadableLibrary)
// and unloads them again.

#include <memory>
#include <string>
#include <vector>

#include "platform/loadable_library.h"

namespace hostimpl {

class PluginLoader {
public:
    struct Failure {
        std::string name;    // the plug-in's file name
        std::string reason;  // the loader's message
    };

    PluginLoader() = default;
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;
    ~PluginLoader() { unloadAll(); }

    // Loads every plug-in file of the directory (".so" here, ".dll" on Windows), in file-name
    // order. A plug-in that cannot be loaded is recorded in failures() and skipped. Returns the
    // number loaded. A missing directory is one failure named after the directory.
    size_t loadDirectory(const std::string& directory);
    // Loads one plug-in file. False (and a recorded failure) when it cannot be loaded.
    bool load(const std::string& path);
    // Unloads every loaded plug-in, the last loaded first.
    void unloadAll();

    const std::vector<std::string>& loaded() const { return names_; }
    const std::vector<Failure>& failures() const { return failures_; }

private:
    std::vector<std::unique_ptr<zkplatform::LoadableLibrary>> libraries_;
    std::vector<std::string> names_;
    std::vector<Failure> failures_;
};

}  // namespace hostimpl
