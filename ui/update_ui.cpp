#include "ui/update_ui.h"

// The window is not built yet: no window ever opens, so every report is dropped.

UpdateUI::UpdateUI(UpdateJob* owner) : job(owner), frame(nullptr) {}

UpdateUI::~UpdateUI() = default;

void UpdateUI::showWindow() {}
void UpdateUI::closeWindow() {}
void UpdateUI::deleteWindow() {}
void UpdateUI::refreshProgress() {}
void UpdateUI::reportArtifactDownloaded(const std::string& /*name*/) {}
void UpdateUI::reportArtifactDownloadFailed(const std::string& /*name*/) {}
void UpdateUI::reportArtifactExtracted(const std::string& /*name*/) {}
void UpdateUI::reportArtifactExtractFailed(const std::string& /*name*/) {}
void UpdateUI::reportComponentUpdated(const wxString& /*name*/) {}
void UpdateUI::reportComponentFailed(const wxString& /*name*/) {}

wxString componentText(const std::string& /*componentName*/, int32_t /*id*/) {
    return wxString();
}

zko::GlobalUI* globalUI() {
    return nullptr;
}
