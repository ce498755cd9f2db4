/*
 * Turns a component into its registry file: the name is built from the id, types and version, the
 * component is serialised to XML in memory, and the finished bytes go to disk in one atomic write.
 * Serialising first means that a failed save leaves an existing file untouched. Callers learn the
 * outcome from the returned path and success flag.
 */
#include "metadata/registry_file.h"

#include <memory>
#include <sstream>

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include "metadata/version_compare.h"
#include "platform/file_io.h"
#include "service/host_access.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"
#include "zko/xml.h"

std::string registryFileName(const zko::Component& component) {
    std::ostringstream name;
    name << component.id;
    if (component.osType != -1)
        name << '.' << zko::toAnsi(zko::Component::getComponentOSTypeName(component.osType));
    if (component.releaseType != -1)
        name << '.'
             << zko::toAnsi(zko::Component::getComponentReleaseTypeName(component.releaseType));
    name << '.' << component.version << ".component";

    std::string result;
    // Ids that differ in spaces or ASCII case alone, such as "Foo Bar" and "foobar", share a file
    // name when types and version agree. Bytes outside A to Z, including UTF-8 sequences, pass
    // unchanged whatever the locale.
    for (char c : name.str()) {
        if (c == ' ')
            continue;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        result.push_back(c);
    }
    return result;
}

RegistryFileResult writeRegistryFile(const zko::Component& component,
                                     const std::string& directory) {
    RegistryFileResult result;
    const std::string name = registryFileName(component);
    result.path = zko::composeFullFileName(directory, name);

    std::unique_ptr<wxXmlNode> root(component.createXMLNode());
    if (!root)
        return result;
    component.saveToXMLNode(root.get());

    // The name must stay a single file name inside the directory, whatever the id holds.
    if (zko::isSafeFileName(name)) {
        wxXmlDocument doc;
        // The document deletes its root node, so the unique_ptr has to give up ownership here.
        doc.SetRoot(root.release());
        // Written like every file of a run (platform/file_io.h): synced, renamed, the directory
        // synced, the write-fault seam and the crash seam on the way.
        wxMemoryOutputStream output;
        bool saved = false;
        {
            // Mutes wxWidgets' own messages until the inner block ends; a failure shows in `saved`
            // instead.
            wxLogNull silence;
            saved = doc.Save(output, 1);
        }
        std::string bytes(output.GetLength(), '\0');
        if (saved && !bytes.empty())
            output.CopyTo(&bytes[0], bytes.size());
        result.success = saved && zkplatform::writeFileAtomically(result.path, bytes);
    }
    zko::logLine(5, "Finish write registry file ", component.id, " filename = ", result.path,
                 ", result is ", result.success);
    return result;
}

RegistryFileResult writeRegistryFile(const zko::Component& component) {
    zko::FileService* files = fileService(1);
    // Returns an empty path and false, without a log line.
    if (!files)
        return RegistryFileResult();
    return writeRegistryFile(component, files->workingDirectory());
}
