/*
 * Loads plug-in modules through LoadLibraryA or dlopen and keeps their handles for release in
 * reverse order. loadDirectory() passes each matching path to load(), which appends either to
 * handles_ and names_ together or to failures_. unloadAll() shortens the first two in step and
 * leaves failures_ as it is.
 */
#include "hostimpl/plugin_loader.h"

#include <algorithm>

#include "zko/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#endif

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
    std::string name = baseName(path);
#ifdef _WIN32
    HMODULE handle = LoadLibraryA(path.c_str());
    if (!handle) {
        failures_.push_back(
            {name, "LoadLibrary failed with error " + std::to_string(GetLastError())});
        return false;
    }
#else
    // Clears any earlier error, so that the message read below belongs to this dlopen() call.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        failures_.push_back({name, err ? err : "cannot be loaded"});
        return false;
    }
#endif
    handles_.push_back(reinterpret_cast<void*>(handle));
    names_.push_back(name);
    return true;
}

void PluginLoader::unloadAll() {
    while (!handles_.empty()) {
        void* handle = handles_.back();
        handles_.pop_back();
        names_.pop_back();
#ifdef _WIN32
        FreeLibrary(reinterpret_cast<HMODULE>(handle));
#else
        dlclose(handle);
#endif
    }
}

}  // namespace hostimpl
