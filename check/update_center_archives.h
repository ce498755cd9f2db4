#pragma once

#include <wx/string.h>

// Local file of the version-list archive: "0.rar" in the update working directory (the
// "FileService" service's workingDirectory()). Empty when the host has no "FileService".
wxString simpleVersionArchive();
// Local file of the registry archive: "1.rar" in the update working directory. Empty when the
// host has no "FileService".
wxString registryArchive();
