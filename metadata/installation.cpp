#include "metadata/installation.h"

#include <wx/filefn.h>
#include <wx/log.h>

#include "platform/file_io.h"
#include "zko/files.h"
#include "zko/strings.h"

bool copyFileIfAbsent(const wxString& source, const wxString& destination) {
    const std::string from = zkplatform::nativePath(zko::toAnsi(source));
    const std::string to = zkplatform::nativePath(zko::toAnsi(destination));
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
