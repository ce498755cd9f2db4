#pragma once
// What the frame and the panel share: the lookup of the window's files among the resources of the
// component "updateservice", and quiet loading of BMP pictures. GUI thread only.

#include <string>

#include <wx/bitmap.h>
#include <wx/string.h>

namespace zkui {

// The component whose resources hold the window's layout, pictures and texts.
extern const char* const kComponentName;

// Full path of one of the component's resource files; empty when the file is missing, and also
// when the host has no resource registry or no resources for the component.
wxString resourcePath(const std::string& fileName);

// Loads a BMP picture into `bitmap`. Returns false, and leaves `bitmap` alone, when the file
// cannot be read as a BMP image; the toolkit's own error message is kept out of the way, since
// the caller logs the failure itself.
bool loadBmp(const wxString& path, wxBitmap* bitmap);

// Finds a picture by file name and loads it, logging at level 1 "Cannot find <name>!" or
// "Cannot load <name>!". Returns whether `bitmap` was set.
bool loadSkinBitmap(const std::string& fileName, wxBitmap* bitmap);

}  // namespace zkui
