#pragma once
// File steps of installing a component into the component store.

#include <string>

#include <wx/string.h>

// Copies `source` to `destination` unless a file exists there already (then false, nothing
// copied). Both paths may be written with "\" or "/" separators. True when the copy was made.
// The toolkit's own error dialog is kept out of the way.
bool copyFileIfAbsent(const wxString& source, const wxString& destination);

// The smallest n, from 0, for which `store` joined with the decimal text of n does not exist.
int chooseStoreNumber(const std::string& store);
