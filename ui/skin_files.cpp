#include "ui/skin_files.h"

#include <wx/image.h>
#include <wx/log.h>

#include "host/host_interfaces.h"
#include "ui/component_text.h"
#include "zko/log.h"

namespace zkui {

const char* const kComponentName = "updateservice";

wxString resourcePath(const std::string& fileName) {
    zko::ComponentResources* resources = componentResources(kComponentName);
    if (!resources)
        return wxString();
    return resources->getResourcePath(fileName);
}

bool loadBmp(const wxString& path, wxBitmap* bitmap) {
    wxImage image;
    {
        // Silence lasts to the end of this inner block, so messages about the conversion to a
        // wxBitmap below still come through.
        wxLogNull quiet;
        if (!image.LoadFile(path, wxBITMAP_TYPE_BMP) || !image.IsOk())
            return false;
    }
    *bitmap = wxBitmap(image);
    return bitmap->IsOk();
}

bool loadSkinBitmap(const std::string& fileName, wxBitmap* bitmap) {
    wxString path = resourcePath(fileName);
    if (path.empty()) {
        zko::logLine(1, "Cannot find ", fileName, "!");
        return false;
    }
    if (!loadBmp(path, bitmap)) {
        zko::logLine(1, "Cannot load ", fileName, "!");
        return false;
    }
    return true;
}

}  // namespace zkui
