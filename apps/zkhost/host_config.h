#pragma once
// The reference host's configuration file (INI). See docs/zkhost.md for every key.

#include <map>
#include <string>
#include <vector>

#include <wx/string.h>

#include "host/host_interfaces.h"

namespace zkhost {

struct HostConfig {
    std::string file;  // the configuration file, as given

    std::string root;               // [Installation] Root: Registry rootDirectory
    std::string alternateRoot;      // [Installation] AlternateRoot (default: Root)
    std::string base;               // [Installation] BaseDirectory (default: Root)
    std::string working;            // [Installation] WorkingDirectory
    std::string componentRegistry;  // [Installation] ComponentRegistry
    std::string store;              // [Installation] Store (default: Root/components)
    std::string
        alternateStore;  // [Installation] AlternateStore (default: AlternateRoot/components)
    std::string pluginDirectory;  // [Installation] PluginDirectory

    bool useAlternateStore = false;   // [Switches] UseAlternateStore
    bool updateCheckBlocked = false;  // [Switches] UpdateCheckBlocked
    bool updateCheckEnabled = true;   // [Switches] UpdateCheckEnabled

    std::vector<zko::UpdateCenterEntry> centers;  // [UpdateCenter1], [UpdateCenter2], ...

    struct Resources {
        std::string directory;
        std::map<int, wxString> texts;
    };
    std::map<std::string, Resources> resources;  // [Resources/<component>] Directory, 1=, 2=, ...

    std::string logFile;  // [Log] File (empty: standard error)
    int logLevel = 5;     // [Log] Level

    std::map<wxString, wxString> webPages;  // [WebPages] key=URL
};

// Reads and checks the file. On failure returns false and sets `error` to a message that names
// the file and, where one is at fault, the key.
bool loadHostConfig(const std::string& file, HostConfig* config, std::string* error);

}  // namespace zkhost
