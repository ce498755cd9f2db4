/*
 * Builds the update archives' local paths from the file service's working directory, looked up
 * afresh on each call.
 */
#include "check/update_center_archives.h"

#include "service/host_access.h"
#include "zko/files.h"
#include "zko/strings.h"

namespace {

wxString workingDirectoryArchive(const char* number) {
    zko::FileService* files = fileService(1);
    if (!files)
        return wxString();
    // An empty working directory yields the bare relative name, such as "0.rar" for number "0".
    return zko::toUnicode(zko::composeFullFileName(files->workingDirectory(), number) + ".rar");
}

}  // namespace

wxString simpleVersionArchive() {
    return workingDirectoryArchive("0");
}

wxString registryArchive() {
    return workingDirectoryArchive("1");
}
