#pragma once
// What zkhost learns of a check and of an update run from the service's log lines: every line
// that zkhost reads for its output and its exit code is interpreted here, and only here. The
// output (run_output.h) works from these findings and from the run report, never from a line.
// What a completed check found comes from its run report (report_view.h).
//
// The observers are called on any thread, under the log's lock (log_book.h); the findings are
// read on the main thread once the observer is withdrawn.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zko/version.h"

namespace zkhost {

// A remote component the service kept: its id and version (from the check's run report).
struct Found {
    std::string id;
    zko::Version version;
};

// What a check's log lines tell.
class CheckFindings {
public:
    // Reads one line of the log (its message, at its level). Returns true for the first line that
    // says nothing of the update center is verified (no trusted key): the user must be told.
    bool observe(int level, const std::string& message);

    // The service's lines that say what failed, in order.
    const std::vector<std::string>& reasons() const { return reasons_; }

private:
    std::vector<std::string> reasons_;
    bool warnedUnverified_ = false;
};

// A step of an update run that zkhost prints as it happens.
struct UpdateStep {
    enum Kind {
        kNone,                    // the line is no step
        kArtifactUnpacked,        // subject: the artifact's location
        kArtifactDownloadFailed,  // subject: the artifact's location
        kArtifactUnpackFailed,    // subject: the artifact's location
        kComponentFailed,         // subject: the component's id
    };
    Kind kind = kNone;
    std::string subject;
};

// What an update run's log lines tell.
class UpdateFindings {
public:
    // Reads one line of the log; returns the step it reports (kNone for most lines).
    UpdateStep observe(int level, const std::string& message);

    // The causes of the run's failures, by component id ("" for those of the run as a whole),
    // each followed by "; ".
    const std::map<std::string, std::string>& causes() const { return causes_; }
    // Every line of the run that reads as a failure, for a failure whose cause zkhost does not
    // know by its line.
    const std::vector<std::string>& failureLines() const { return failureLines_; }

private:
    std::map<std::string, std::string> causes_;
    std::vector<std::string> failureLines_;
};

// A download that a line of the service's log announces, for the progress shown on a terminal
// (fetch_progress.h): the check's version list or registry ("Download simpleversion from update
// center URL"), or a file with its announced size ("download file: size = N for URL").
struct DownloadAnnounced {
    enum Kind {
        kNone,       // the line announces no download
        kCheckFile,  // what: the text after "from update center " (the center's URL)
        kSizedFile,  // what: the URL; size: the size announced (0 when none)
    };
    Kind kind = kNone;
    std::string what;
    uint64_t size = 0;
};

// Reads one line of the log (any thread).
DownloadAnnounced readDownloadAnnouncement(const std::string& message);

}  // namespace zkhost
