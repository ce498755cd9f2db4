#pragma once

#include <cstdint>
#include <string>
#include <vector>

class UpdateController;
class UpdateUI;

// Carries out the host's requests to update components. This is the job's outer shape: it
// refuses every request until the update run is built, so the facade answers "nothing to update".
class UpdateJob {
public:
    explicit UpdateJob(UpdateController* controller);
    ~UpdateJob();
    UpdateJob(const UpdateJob&) = delete;
    UpdateJob& operator=(const UpdateJob&) = delete;

    // The ids that will be updated; empty when the request is refused.
    std::vector<std::string> start(const std::vector<std::string>& ids);
    // True while a run is under way.
    bool isUpdating() const;
    // Ends the current run (the window's Exit and Cancel buttons).
    void cancel();
    // The overall percentage (0 to 100) of the artifact downloads.
    int32_t progressPercent() const;

    UpdateController* controller;
    UpdateUI* ui;
};
