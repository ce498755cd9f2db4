// The end of an update run: the installed components are kept, the registry files are batch
// copied into the installation's registry, the "main" file is rewritten and the outcome posted.

#include <cstdint>
#include <string>

#include "metadata/version_compare.h"
#include "platform/file_io.h"
#include "platform/win32.h"
#include "service/host_access.h"
#include "ui/update_ui.h"
#include "update/component_updater.h"
#include "update/update_job.h"
#include "zko/event.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/registry.h"

namespace {

constexpr int32_t kRunSucceeded = 0;
constexpr int32_t kRunFailed = 4;

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// True when `path` lies below `root` (both compared with their separators unified).
bool liesBelow(const std::string& path, const std::string& root) {
    const std::string p = zko::convertFileNameToWindowsStyle(path);
    std::string r = zko::convertFileNameToWindowsStyle(root);
    while (r.size() > 1 && isSeparator(r.back()))
        r.pop_back();
    if (r.empty() || p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 ||
        !isSeparator(p[r.size()]))
        return false;
    // No step back up inside the rest.
    const std::string rest = p.substr(r.size() + 1);
    return zko::isSafeRelativePath(rest);
}

// The line that says why a component of a failed run was not updated.
void logNotUpdated(const std::string& id, const std::string& cause) {
    zko::logLine(5, "Component ", id, " not updated: ", cause);
}

}  // namespace

void UpdateJob::finalise() {
    if (updaters.empty() && refused.empty())
        return;
    bool allInstalled = refused.empty();
    zko::ref_ptr<zko::Component> mainComponent;
    std::string failedIds;  // the components that failed by themselves, for the others' cause
    for (const auto& entry : refused)
        failedIds += (failedIds.empty() ? "" : ", ") + entry.first;
    for (const auto& entry : updaters) {
        if (entry.second->state == 3 && !entry.second->failure.empty())
            failedIds += (failedIds.empty() ? "" : ", ") + entry.first;
    }
    for (const auto& entry : updaters) {
        ComponentUpdater* updater = entry.second.get();
        zko::Component& component = *updater->component;
        if (updater->state == 2) {
            zko::logLine(5, "New component installed, but would not be add,  ", component);
            installed[component.id] = entry.second;
            if (component.type == zko::kTypeApplication)
                mainComponent = updater->component;
        } else {
            zko::logLine(5, "Component failed to update ", component.id);
            allInstalled = false;
        }
    }
    for (const auto& entry : refused) {
        zko::logLine(5, "Component failed to update ", entry.first);
        logNotUpdated(entry.first, entry.second);
    }
    // Every component of a failed run says why it was not updated.
    if (!allInstalled) {
        for (const auto& entry : updaters) {
            const ComponentUpdater& updater = *entry.second;
            if (updater.state == 3 && !updater.failure.empty())
                logNotUpdated(entry.first, updater.failure);
            else if (!failedIds.empty())
                logNotUpdated(entry.first, "the run ended when " + failedIds + " failed");
            else
                logNotUpdated(entry.first, "the run failed");
        }
    }

    if (allInstalled && mainComponent) {
        // The entry file comes from the server: it must name a file below the root directory.
        const std::string root = zko::Registry::instance(false)->rootDirectory;
        const std::string entry = mainComponent->resolve(mainComponent->entryFile);
        if (!zko::isSafeRelativePath(mainComponent->entryFile) || !liesBelow(entry, root)) {
            zko::logLine(5, "Main component entry file is outside the root directory: ", entry);
            allInstalled = false;
        }
    }

    if (allInstalled) {
        zko::FileService* files = fileService(1);
        if (!files) {
            allInstalled = false;
        } else {
            const std::string parameters = " /Y \"" + files->workingDirectory() +
                                           "\\*.component\" \"" +
                                           files->componentRegistryDirectory() + "\"";
            // The copy is carried out before the call returns here, so the result tells whether
            // the registry files are in place.
            const zkplatform::HINSTANCE result =
                zkplatform::ShellExecuteA(nullptr, "open", "xcopy", parameters.c_str(), nullptr, 0);
            const long value = static_cast<long>(reinterpret_cast<zkplatform::INT_PTR>(result));
            zko::logLine(5, "batch copy registry files, res = ", value, ", param = ", parameters);
            allInstalled = value > 32;
            if (allInstalled && mainComponent) {
                zko::logLine(5, "write main com file ");
                allInstalled = writeMainFile(*mainComponent);
            }
        }
    }

    postNewEvent(new zko::ComponentEvent(allInstalled ? kRunSucceeded : kRunFailed));
    updaters.clear();
    refused.clear();
    ui->closeWindow();
}

bool UpdateJob::writeMainFile(const zko::Component& component) {
    const std::string entry = component.resolve(component.entryFile);
    const std::string root = zko::Registry::instance(false)->rootDirectory;
    std::string relative;
    const size_t at = entry.find(root);
    if (at != std::string::npos && at + root.size() + 1 <= entry.size())
        relative = entry.substr(at + root.size() + 1);
    for (char& c : relative) {
        if (c == '/')
            c = '\\';
    }
    uint32_t packed = 0;
    for (int i = 0; i < 4; ++i)
        packed = packed * 256u + static_cast<uint32_t>(component.version.number[i]);
    const std::string content = relative + "\n" + std::to_string(packed) + "\n";
    const std::string path = zko::composeFullFileName(root, "main");
    const bool written = zkplatform::writeFileAtomically(path, content);
    zko::logLine(5, "Finish writing main.");
    if (!written)
        zko::logLine(5, "Cannot write main file ", path);
    return written;
}
