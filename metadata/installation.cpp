#include "metadata/installation.h"

#include <wx/filefn.h>
#include <wx/log.h>

#include "platform/file_io.h"
#include "zko/files.h"
#include "zko/strings.h"

bool copyFileIfAbsent(const wxString& source, const wxString& destination) {
    const std::string from = zko::convertFileNameToWindowsStyle(zko::toAnsi(source));
    const std::string to = zko::convertFileNameToWindowsStyle(zko::toAnsi(destination));
    if (zko::fileExists(to))
        return false;
    wxLogNull noToolkitMessages;
    return wxCopyFile(zko::toUnicode(from), zko::toUnicode(to), false);
}

int chooseStoreNumber(const std::string& store) {
    int n = 0;
    while (zko::fileExists(zko::composeFullFileName(store, std::to_string(n))))
        ++n;
    return n;
}
