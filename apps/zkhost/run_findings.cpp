/*
 * Turns the service's log lines into findings by their opening words, so the texts here must match
 * the service's wording to the letter. The caller passes each line to observe; CheckFindings and
 * UpdateFindings gather reasons, causes and failure lines in their fields and hand back at once
 * only what is to be shown now. readDownloadAnnouncement keeps no state and judges each line
 * alone.
 */
#include "apps/zkhost/run_findings.h"

#include <cstdint>
#include <cstdlib>

namespace zkhost {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix does not match: compare takes what is there and finds it
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The service's line at the start of a check without trusted keys.
const char* const kNotVerified = "Warning!!! No trusted key ";

bool isReason(const std::string& message) {
    // "Warning" stands without a space, so the lines that start with "Warning!!! " are reasons
    // too.
    for (const char* prefix :
         {"Cannot ", "Warning", "SimpleVersionFile ", "Failed ", "Download of ",
          "Download stopped: ", "The extraction left no ", "Toolkit assertion ", "Refused ",
          "Registry ", "Artifact list ", "Skipped ", "The extraction tool ", "Extraction of "}) {
        if (startsWith(message, prefix))
            return true;
    }
    // A file of the center over one of the reader's limits: "<file> is larger than the limit of
    // ...", "... is nested deeper than the limit of ...".
    return message.find(" than the limit of ") != std::string::npos;
}

}  // namespace

bool CheckFindings::observe(int level, const std::string& message) {
    if (level <= 5 && isReason(message))
        reasons_.push_back(message);
    // Checked apart from the level: the line is reported at any level, but once per object. At
    // level 5 or below it is also among the reasons.
    if (!warnedUnverified_ && startsWith(message, kNotVerified)) {
        warnedUnverified_ = true;
        return true;
    }
    return false;
}

UpdateStep UpdateFindings::observe(int level, const std::string& message) {
    static const std::string kUnpacked = "Artifact unpacked ";
    static const std::string kDownloadFailed = "Warning!!! download artifact failed, ";
    static const std::string kExtractFailed = "Warning!!! file extract artifact failed ";
    static const std::string kComponentFailed = "Component failed to update ";
    static const std::string kNotUpdated = "Component ";
    UpdateStep step;
    if (startsWith(message, kUnpacked)) {
        step = {UpdateStep::kArtifactUnpacked, message.substr(kUnpacked.size())};
    } else if (startsWith(message, kDownloadFailed)) {
        std::string location = message.substr(kDownloadFailed.size());
        // Drops the retry count at the end. Without "retry times:" rfind gives npos and the whole
        // text stays.
        location = location.substr(0, location.rfind("retry times:"));
        step = {UpdateStep::kArtifactDownloadFailed, location};
    } else if (startsWith(message, kExtractFailed)) {
        step = {UpdateStep::kArtifactUnpackFailed, message.substr(kExtractFailed.size())};
    } else if (startsWith(message, kNotUpdated) &&
               message.find(" not updated: ") != std::string::npos) {
        // "Component <id> not updated: <cause>": the cause belongs to that component alone.
        const size_t at = message.find(" not updated: ");
        // In "Component tools not updated: disk full", `at` is 15: the id is the 5 characters from
        // 10, the cause starts at 15 + 14 = 29. Further causes of the same id are appended.
        causes_[message.substr(kNotUpdated.size(), at - kNotUpdated.size())] +=
            message.substr(at + 14) + "; ";
    } else if (startsWith(message, kComponentFailed)) {
        step = {UpdateStep::kComponentFailed, message.substr(kComponentFailed.size())};
    } else if (startsWith(message, "Cannot write main file ") ||
               (startsWith(message, "batch copy registry files, res = ") &&
                std::atol(message.c_str() + 33) <= 32) ||
               startsWith(message, "Main component entry file ") ||
               startsWith(message, "Cannot copy the registry files ") ||
               startsWith(message, "Cannot complete the registry update") ||
               startsWith(message, "Cannot finish the registry update") ||
               startsWith(message, "Another update run ")) {
        // For the batch copy line the number after its 33 opening characters decides: 5 is a
        // cause, 33 is not, and text that is no number reads as 0, a cause.
        causes_[""] += message + "; ";
    }
    // Outside the chain above, so a line that gave a step or a cause can be kept here as well.
    if (level <= 5 && isReason(message))
        failureLines_.push_back(message);
    return step;
}

DownloadAnnounced readDownloadAnnouncement(const std::string& message) {
    static const std::string kCheckDownloads[] = {"Download simpleversion from update center ",
                                                  "Download registry from update center "};
    static const std::string kSize = "download file: size = ";
    DownloadAnnounced download;
    for (const std::string& prefix : kCheckDownloads) {
        if (startsWith(message, prefix)) {
            download.kind = DownloadAnnounced::kCheckFile;
            download.what = message.substr(prefix.size());
            return download;
        }
    }
    if (!startsWith(message, kSize))
        return download;
    const size_t forAt = message.find(" for ", kSize.size());
    if (forAt == std::string::npos)
        return download;
    download.kind = DownloadAnnounced::kSizedFile;
    // "download file: size = 2048 for X" gives 2048, as the conversion stops at the space, and X.
    download.size = std::strtoull(message.c_str() + kSize.size(), nullptr, 10);
    download.what = message.substr(forAt + 5);
    return download;
}

}  // namespace zkhost
