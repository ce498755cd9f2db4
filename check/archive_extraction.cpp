// Finding and running the extraction tool, for the check and for the update run.

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "check/extract_process.h"
#include "check/extraction_results.h"
#include "check/reset_execute_window.h"
#include "check/stale_registries.h"
#include "check/update_center_archives.h"
#include "platform/observed_process.h"
#include "platform/tree_removal.h"
#include "platform/win32.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

std::string workingDirectory() {
    zko::FileService* files = fileService(1);
    return files ? files->workingDirectory() : std::string();
}

// Pieces 3 to 7 of the tool's command line: x -o+ "A" "D\  (the destination ends with a
// backslash and has no closing quote).
wxString argumentsFrom(const wxString& archive, const std::string& destination) {
    return wxString(L"\" x -o+ \"") + archive + L"\" \"" + zko::toUnicode(destination) + L"\\";
}

}  // namespace

bool UpdateController::locateTool(zko::Component* utility) {
    std::string path = utility->resolve("unrar");
    if (!zko::fileExists(path)) {
        zko::logLine(7, "Warning!!! Utility component does not contain a extractor tool !");
        return false;
    }
    unrarPath = zko::toUnicode(path);
    return true;
}

long UpdateController::extractAsync(const wxString& archive, const std::string& destination,
                                    wxProcess* process) {
    if (!zko::fileExists(destination) && !zko::makeDirectory(destination))
        return 0;
    wxString command = wxString(L"\"") + unrarPath + argumentsFrom(archive, destination);
    long pid = zkplatform::executeAsync(command, process);
    zko::logLine(7, "extractFile result:", pid, command);
    return pid;
}

bool UpdateController::extractElevated(const wxString& archive, const std::string& destination) {
    // The program alone, then the parameters without the quote that closes the program.
    wxString parameters = argumentsFrom(archive, destination).Mid(1);
    zkplatform::HINSTANCE result = zkplatform::ShellExecuteW(nullptr, L"runas", unrarPath.wc_str(),
                                                             parameters.wc_str(), nullptr, SW_HIDE);
    long value = static_cast<long>(reinterpret_cast<zkplatform::INT_PTR>(result));
    zko::logLine(7, "(promoted in win32) extractFile result= ", value, ", cmd = ", unrarPath,
                 ", param = ", parameters);
    return value > 32;
}

void UpdateController::extractSimpleVersion() {
    startExtraction(true);
}

void UpdateController::extractRegistry() {
    startExtraction(false);
}

void UpdateController::startExtraction(bool simpleVersion) {
    // An unchanged archive whose extraction is in place is not extracted again.
    if (extractedAlready(simpleVersion)) {
        if (simpleVersion)
            readSimpleVersion();
        else
            readRegistry();
        return;
    }
    wxString archive = simpleVersion ? simpleVersionArchive() : registryArchive();
    // Only what this extraction writes may be read afterwards.
    if (!clearPreviousResult(simpleVersion)) {
        stageFailed({zkcauses::FileCause::RemoveFailed,
                     std::string("the previous ") + (simpleVersion ? "simpleversion" : "registry") +
                         " cannot be removed"});
        return;
    }
    auto* process = new ExtractProcess(this, simpleVersion);
    extraction = process;
    const long pid = extractAsync(archive, workingDirectory(), process);
    if (pid == 0) {
        // extractAsync says nothing; the cause follows here (a failed mkdir left its errno).
        const int error = errno;
        if (!zko::fileExists(workingDirectory()))
            zkservice::logReason("Cannot create the working directory ", workingDirectory(), " (",
                                 std::strerror(error), ")");
        else if (process->startError() != 0)
            zkservice::logReason("Cannot start the extraction tool ", unrarPath, " (",
                                 std::strerror(process->startError()), ")");
        else
            zkservice::logReason("Cannot start the extraction tool ", unrarPath);
        extraction = nullptr;
        extractionPid = 0;
        zkcauses::Cause notStarted(zkcauses::ToolCause::NotStarted,
                                   "Cannot start the extraction tool " + zko::toAnsi(unrarPath));
        notStarted.osError = process->startError();
        process->orphan();  // never started: deleted at once
        stageFailed(notStarted);
        return;
    }
    // The child's end is reported from the event loop, never inside extractAsync.
    extractionPid = static_cast<int32_t>(pid);
}

bool UpdateController::clearPreviousResult(bool simpleVersion) {
    const std::string directory = workingDirectory();
    if (!simpleVersion && setRegistryAside(directory)) {
        removeStaleRegistries();
        return true;
    }
    return removePreviousExtractionResult(directory, simpleVersion);
}

void UpdateController::removeStaleRegistries() {
    if (staleRemoval)
        return;  // the holders set aside meanwhile go when it has ended
    std::vector<std::string> holders = registriesSetAside(workingDirectory());
    if (holders.empty())
        return;
    auto* removal = new StaleRegistryRemoval(this, std::move(holders));
    staleRemoval = removal;
    if (zkplatform::removeTreesAsync(removal->holders, removal) == 0) {
        staleRemoval = nullptr;
        removal->orphan();  // never started: deleted at once; the holders wait for the next one
    }
}

wxString UpdateController::nextArchiveName() {
    ++archiveCounter;
    std::string path = zko::composeFullFileName(workingDirectory(), std::to_string(archiveCounter));
    return zko::toUnicode(path + ".rar");
}

zkplatform::BOOL CALLBACK resetExecuteWindow(zkplatform::HWND window,
                                             zkplatform::LPARAM /*parameter*/) {
    wchar_t name[260];
    std::memset(name, 0, sizeof name);
    zkplatform::GetClassNameW(window, name, 259);
    static const wchar_t kClass[] = L"_wxExecute_Internal_Class";
    if (std::wcslen(name) == std::wcslen(kClass) && std::wcscmp(name, kClass) == 0) {
        zkplatform::SetWindowLongW(
            window, GWL_WNDPROC,
            static_cast<zkplatform::LONG>(
                reinterpret_cast<zkplatform::INT_PTR>(&zkplatform::DefWindowProcW)));
    }
    return 1;
}
