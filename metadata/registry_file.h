#pragma once
// The registry file of an installed component: its name and its writing.

#include <string>

#include "zko/component.h"

// The outcome of writing a registry file.
struct RegistryFileResult {
    std::string path;  // full path of the file (empty when no working directory was available)
    bool success = false;
};

// The file name: id, "." OS type name (when set), "." release type name (when set), "." version,
// ".component"; spaces removed, ASCII capitals lowered. "Foo Bar" 1.2.3.4 ->
// foobar.1.2.3.4.component
std::string registryFileName(const zko::Component& component);

// Writes the component's registry file into `directory` (through a temporary file that is renamed
// over the final name) and logs the outcome at level 5.
RegistryFileResult writeRegistryFile(const zko::Component& component, const std::string& directory);

// The same into the update working directory (the host's "FileService"); fails when the host has
// none.
RegistryFileResult writeRegistryFile(const zko::Component& component);
