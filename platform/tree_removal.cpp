#include "platform/tree_removal.h"

#include <wx/string.h>

#include "platform/observed_process.h"

namespace zkplatform {

long removeTreesAsync(const std::vector<std::string>& paths, wxProcess* process) {
    if (paths.empty())
        return 0;
#ifdef _WIN32
    // The system's rmdir, through cmd (it is one of its commands): /s the whole tree, /q without
    // asking. A junction is removed itself, not what it points to. The paths are quoted by the
    // Windows rules (executeArgumentsAsync), so blanks and & | < > stay in them.
    std::vector<wxString> argv{wxS("cmd.exe"), wxS("/d"), wxS("/c"),
                               wxS("rmdir"),   wxS("/s"), wxS("/q")};
#else
    // rm -r removes a symbolic link itself, not what it points to; "--" ends the options, so no
    // path is read as one.
    std::vector<wxString> argv{wxS("/bin/rm"), wxS("-rf"), wxS("--")};
#endif
    for (const std::string& path : paths)
        argv.push_back(wxString::FromUTF8(path.c_str()));
    return executeArgumentsAsync(argv, process);
}

}  // namespace zkplatform
