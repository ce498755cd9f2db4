#pragma once

#include <cstdint>
#include <string>

namespace zko {

// Process-wide description of the installation and the platform, filled in by the host before it
// loads plug-ins and read by them afterwards (from the main thread).
class Registry {
public:
    // The one instance. `reset` true puts every field back to its default first.
    static Registry* instance(bool reset);

    std::string rootDirectory;           // the installation's root
    std::string alternateRootDirectory;  // root of artifacts whose rootFlag is set
    std::string platformName;     // "WIN32" on Windows, the kernel's name elsewhere ("Linux")
    int32_t platformVersion = 0;  // the platform's major version number

private:
    Registry();
    void setDefaults();
};

}  // namespace zko
