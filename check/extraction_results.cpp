/*
 * Names, removes and looks for what an extraction leaves in the working directory; removal and
 * test share one path function, so both concern the same entry.
 */
#include "check/extraction_results.h"

#include <filesystem>
#include <system_error>

#include "zko/files.h"
#include "zko/log.h"

namespace fs = std::filesystem;

std::string extractionResultPath(const std::string& workingDirectory, bool simpleVersion) {
    return zko::composeFullFileName(workingDirectory, simpleVersion ? "simpleversion" : "registry");
}

bool removePreviousExtractionResult(const std::string& workingDirectory, bool simpleVersion) {
    const std::string path = extractionResultPath(workingDirectory, simpleVersion);
    std::error_code error;
    fs::remove_all(fs::path(path), error);  // does not follow symbolic links
    // A path that never existed passes, since remove_all does not count that as an error.
    // symlink_status also notices a leftover link whose target is gone.
    if (!error && !fs::exists(fs::symlink_status(fs::path(path), error)))
        return true;
    zko::logLine(5, "Cannot remove the previous extraction result ", path,
                 error ? ": " + error.message() : std::string());
    return false;
}

bool extractionResultPresent(const std::string& workingDirectory, bool simpleVersion) {
    std::error_code error;
    const fs::file_status status =
        fs::symlink_status(fs::path(extractionResultPath(workingDirectory, simpleVersion)), error);
    if (error)
        return false;
    // A symbolic link is neither kind here, even if it points to one.
    return simpleVersion ? fs::is_regular_file(status) : fs::is_directory(status);
}
