#include "platform/tree_removal.h"

#include <wx/string.h>

#include "platform/observed_process.h"

namespace zkplatform {

long removeTreesAsync(const std::vector<std::string>& paths, wxProcess* process) {
    if (paths.empty())
        return 0;
    // rm -r removes a symbolic link itself, not what it points to; "--" ends the options, so no
    // path is read as one.
    std::vector<wxString> argv{wxS("/bin/rm"), wxS("-rf"), wxS("--")};
    for (const std::string& path : paths)
        argv.push_back(wxString::FromUTF8(path.c_str()));
    return executeArgumentsAsync(argv, process);
}

}  // namespace zkplatform
