#pragma once
// File steps of installing a component into the component store.

#include <string>

#include <wx/string.h>

// Copies the regular file `source` to `destination` (with the source's mode) unless anything
// exists there already (then false, nothing copied). Both paths may be written with "\" or "/"
// separators. True when the copy was made; otherwise `why` (when given) says why in words. The
// copy is written like the other files of a run (platform/file_io.h: temporary file, rename,
// the write-fault seam).
bool copyFileIfAbsent(const wxString& source, const wxString& destination,
                      std::string* why = nullptr);

// The smallest n, from 0, for which `store` joined with the decimal text of n does not exist.
int chooseStoreNumber(const std::string& store);
