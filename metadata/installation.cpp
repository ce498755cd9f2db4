#include "metadata/installation.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/file_io.h"
#include "zko/files.h"
#include "zko/strings.h"

bool copyFileIfAbsent(const wxString& source, const wxString& destination, std::string* why) {
    const std::string from = zko::convertFileNameToWindowsStyle(zko::toAnsi(source));
    const std::string to = zko::convertFileNameToWindowsStyle(zko::toAnsi(destination));
    std::string problem;
    struct stat st;
    if (zko::fileExists(to) || ::lstat(to.c_str(), &st) == 0) {
        problem = "the destination exists already";
    } else if (::stat(from.c_str(), &st) != 0) {
        problem = std::string("cannot read the source (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        problem = "the source is not a file";
    } else {
        errno = 0;
        if (!zkplatform::copyFileAtomically(from, to)) {
            const int error = errno;
            problem = error ? std::string("cannot write it (") + std::strerror(error) + ")"
                            : std::string("cannot write it");
        } else if (::chmod(to.c_str(), st.st_mode & 0777) != 0) {
            problem = std::string("cannot set its mode (") + std::strerror(errno) + ")";
        }
    }
    if (why)
        *why = problem;
    return problem.empty();
}

int chooseStoreNumber(const std::string& store) {
    int n = 0;
    while (zko::fileExists(zko::composeFullFileName(store, std::to_string(n))))
        ++n;
    return n;
}
