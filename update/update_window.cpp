#include "update/update_window.h"

#include <wx/app.h>

#include "platform/loadable_library.h"
#include "service/run_notes.h"
#include "update/update_job.h"
#include "zko/files.h"
#include "zko/log.h"

#ifdef _WIN32
const char kUpdateWindowLibrary[] = "updateservice\\updatewindow.dll";
#else
const char kUpdateWindowLibrary[] = "updateservice/libupdatewindow.so";
#endif

namespace {

UpdateWindowEntry g_linkedEntry = nullptr;

// The holder of a host without the GUI toolkit, or without the window library: no window, and
// the reports go nowhere.
class NoWindow final : public UpdateWindow {
public:
    void showWindow() override {}
    void closeWindow() override {}
    void deleteWindow() override {}
    void refreshProgress() override {}
    void reportArtifactDownloaded(const std::string&) override {}
    void reportArtifactDownloadFailed(const std::string&) override {}
    void reportArtifactExtracted(const std::string&) override {}
    void reportArtifactExtractFailed(const std::string&) override {}
    void reportComponentUpdated(const wxString&) override {}
    void reportComponentFailed(const wxString&) override {}
};

// The window library's holder, and the library, which goes after it.
class LoadedWindow final : public UpdateWindow {
public:
    LoadedWindow(std::unique_ptr<zkplatform::LoadableLibrary> library, UpdateWindow* window)
        : library_(std::move(library)), window_(window) {}
    ~LoadedWindow() override {
        window_.reset();
        library_.reset();
    }
    void showWindow() override { window_->showWindow(); }
    void closeWindow() override { window_->closeWindow(); }
    void deleteWindow() override { window_->deleteWindow(); }
    void refreshProgress() override { window_->refreshProgress(); }
    void reportArtifactDownloaded(const std::string& name) override {
        window_->reportArtifactDownloaded(name);
    }
    void reportArtifactDownloadFailed(const std::string& name) override {
        window_->reportArtifactDownloadFailed(name);
    }
    void reportArtifactExtracted(const std::string& name) override {
        window_->reportArtifactExtracted(name);
    }
    void reportArtifactExtractFailed(const std::string& name) override {
        window_->reportArtifactExtractFailed(name);
    }
    void reportComponentUpdated(const wxString& name) override {
        window_->reportComponentUpdated(name);
    }
    void reportComponentFailed(const wxString& name) override {
        window_->reportComponentFailed(name);
    }

private:
    std::unique_ptr<zkplatform::LoadableLibrary> library_;
    std::unique_ptr<UpdateWindow> window_;
};

const RunControl kRunControl = {
    [](UpdateJob* job) { job->cancel(); },
    [](const UpdateJob* job) { return static_cast<int>(job->progressPercent()); },
};

}  // namespace

void useLinkedUpdateWindow(UpdateWindowEntry entry) {
    g_linkedEntry = entry;
}

std::unique_ptr<UpdateWindow> makeUpdateWindow(UpdateJob* job) {
    // A host without the GUI toolkit running (a console application) can show no window; the
    // run goes on without one.
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app || !app->IsGUI())
        return std::make_unique<NoWindow>();
    if (g_linkedEntry) {
        UpdateWindow* window = g_linkedEntry(job, &kRunControl);
        if (window)
            return std::unique_ptr<UpdateWindow>(window);
        return std::make_unique<NoWindow>();
    }
    const std::string directory =
        zkplatform::directoryOfCode(reinterpret_cast<const void*>(&makeUpdateWindow));
    auto library = std::make_unique<zkplatform::LoadableLibrary>();
    std::string cause;
    if (directory.empty()) {
        cause = "the module's own directory is unknown";
    } else if (!library->load(zko::composeFullFileName(directory, kUpdateWindowLibrary))) {
        cause = library->error();
    } else if (auto entry =
                   reinterpret_cast<UpdateWindowEntry>(library->symbol(kUpdateWindowEntry))) {
        if (UpdateWindow* window = entry(job, &kRunControl))
            return std::make_unique<LoadedWindow>(std::move(library), window);
        cause = "the window library made no window";
    } else {
        cause = library->error();
    }
    zkservice::logReason("Warning!!! The update window cannot be shown, updating without it: ",
                         cause);
    return std::make_unique<NoWindow>();
}
