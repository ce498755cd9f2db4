/*
 * Names, clears and checks what an extraction leaves in the working directory, and puts a failed
 * run into words. Removal and the presence check both take their path from extractionResultPath(),
 * so they look at the same place. Neither follows a symbolic link. The failure text is built from
 * the arguments alone.
 */
#include "check/extraction_results.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "metadata/entry_checks.h"

#include "service/run_notes.h"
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
    // A path that was not there is no error for remove_all. The error is tested before
    // symlink_status reuses the variable, so a "not found" from that call does not count as a
    // failure.
    if (!error && !fs::exists(fs::symlink_status(fs::path(path), error)))
        return true;
    zkservice::logReason("Cannot remove the previous extraction result ", path,
                         error ? ": " + error.message() : std::string());
    return false;
}

bool extractionResultPresent(const std::string& workingDirectory, bool simpleVersion) {
    std::error_code error;
    const fs::file_status status =
        fs::symlink_status(fs::path(extractionResultPath(workingDirectory, simpleVersion)), error);
    if (error)
        return false;
    // The status is that of the path itself, so a symbolic link passes neither test, whatever it
    // points to.
    return simpleVersion ? fs::is_regular_file(status) : fs::is_directory(status);
}

namespace {

// What an exit code of the extraction tool means (docs/archive-tools.md).
std::string toolEnding(int status) {
    // -1 is also what the toolkit reports for a child whose program could not be run.
    if (status == -1)
        return "the extraction tool could not be run (or was ended by signal 1)";
    if (status < 0)
        return "the extraction tool was ended by signal " + std::to_string(-status);
    static const char* const kMeanings[] = {
        nullptr,
        "a warning",
        "an encrypted or unsupported entry",
        "corrupt or truncated data",
        nullptr,
        "a file or the destination cannot be written",
        "the archive cannot be opened or is not an archive",
        "a bad command line",
        "out of memory",
        "an entry was refused as unsafe or could not be created",
        "the archive holds no entries",
    };
    std::string text = "the extraction tool ended with exit code " + std::to_string(status);
    // The table covers 0 to 10, and codes without a meaning are null. Status 3 gives "exit code 3
    // (corrupt or truncated data)"; 4 and 11 give the bare number.
    if (status > 0 && status <= 10 && kMeanings[status])
        text += std::string(" (") + kMeanings[status] + ")";
    return text;
}

}  // namespace

std::string extractionFailureCause(const std::string& tool, int status,
                                   const std::string& errorOutput, int startError) {
    // A start error goes before everything else: the status and the output are then ignored.
    if (startError != 0)
        return "the extraction tool " + tool + " cannot be run (" + std::strerror(startError) + ")";
    std::string cause = toolEnding(status);
    constexpr size_t kMaxLines = 8;
    std::vector<std::string> lines;
    size_t more = 0;
    size_t start = 0;
    while (start < errorOutput.size()) {
        size_t end = errorOutput.find('\n', start);
        // A last line without a line break still counts: end becomes the size, and start then
        // moves past it, which ends the loop.
        if (end == std::string::npos)
            end = errorOutput.size();
        std::string line = errorOutput.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines are neither shown nor counted.
        if (!line.empty()) {
            if (lines.size() < kMaxLines)
                lines.push_back(printableName(line));
            else
                ++more;
        }
        start = end + 1;
    }
    for (size_t i = 0; i < lines.size(); ++i)
        cause += (i == 0 ? ": " : "; ") + lines[i];
    // Ten non-empty lines give the first eight and then "; and 2 more lines"; nine end with "; and
    // 1 more line".
    if (more > 0)
        cause += "; and " + std::to_string(more) + " more line" + (more == 1 ? "" : "s");
    return cause;
}
