#pragma once
// A shared library loaded at run time (dlopen here, LoadLibraryW on Windows): what the GUI parts
// of the host and of the module come in through, so that the commands that open no window never
// map the GUI toolkit.

#include <string>

namespace zkplatform {

class LoadableLibrary {
public:
    LoadableLibrary() = default;
    // Unloads the library if it is loaded.
    ~LoadableLibrary();
    LoadableLibrary(const LoadableLibrary&) = delete;
    LoadableLibrary& operator=(const LoadableLibrary&) = delete;

    // Loads the library at `path` with its symbols kept to itself, resolving all of them now.
    // False when it cannot be loaded: error() says why.
    bool load(const std::string& path);
    bool loaded() const { return handle_ != nullptr; }
    // The address of the exported symbol `name`, or null (error() says why).
    void* symbol(const char* name);
    // Unloads the library; every address taken from it is invalid afterwards.
    void unload();
    // Lets go of the library without unloading it: it stays loaded until the process ends (for
    // libraries, like a GUI toolkit's, that are not made to be unloaded).
    void keepLoaded() { handle_ = nullptr; }
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// The directory of the shared object (library or program) that holds `address`, with no
// separator at the end; empty when it is unknown.
std::string directoryOfCode(const void* address);

}  // namespace zkplatform
