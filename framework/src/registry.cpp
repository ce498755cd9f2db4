/*
 * Holds one process-wide set of settings, with the platform name and version taken from the
 * operating system and the root directories starting out empty.
 */
#include "zko/registry.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace zko {

Registry::Registry() {
    setDefaults();
}

Registry* Registry::instance(bool reset) {
    static Registry registry;
    // Overwrites the fields in place, so pointers obtained earlier stay valid but see the defaults
    // again.
    if (reset)
        registry.setDefaults();
    return &registry;
}

void Registry::setDefaults() {
    rootDirectory.clear();
    alternateRootDirectory.clear();
#ifdef _WIN32
    platformName = "WIN32";
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    platformVersion = GetVersionExW(&info) ? static_cast<int32_t>(info.dwMajorVersion) : 0;
#else
    struct utsname names;
    if (::uname(&names) == 0) {
        platformName = names.sysname;
        // strtol stops at the first non-digit, so "6.8.0" yields 6.
        platformVersion = static_cast<int32_t>(std::strtol(names.release, nullptr, 10));
    } else {
        platformName.clear();
        platformVersion = 0;
    }
#endif
}

}  // namespace zko
