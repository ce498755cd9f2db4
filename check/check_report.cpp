// The run report of an update check (report/run_report.h): a record per server tried, and for a
// completed check what its result offers against what is installed.

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "check/rollout.h"
#include "host/update_service_api.h"
#include "metadata/installation_guard.h"
#include "metadata/release_notes.h"
#include "metadata/remote_component_set.h"
#include "metadata/version_compare.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "trust/statement.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace {

// The notes of `id` at `version` in the extracted registry; empty when there are none, or when
// they are over the limit or not text.
std::string readReleaseNotes(const std::string& workingDirectory, const std::string& id,
                             const zko::Version& version) {
    // The directory "registry" is the one readRegistry() loads, so the notes can be read only
    // after the registry has been extracted.
    const std::string path = zko::composeFullFileName(
        zko::composeFullFileName(workingDirectory, "registry"), releaseNotesPath(id, version));
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return text;
    char buffer[8192];
    size_t n;
    // Reading stops once the text is over the limit, so a huge file costs at most one buffer more
    // than the limit in memory.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
           text.size() <= kMaxReleaseNotesBytes)
        text.append(buffer, n);
    std::fclose(file);
    // A file of exactly the limit still passes; a NUL byte is what marks a file as not text.
    if (text.size() > kMaxReleaseNotesBytes || text.find('\0') != std::string::npos) {
        zko::logLine(5, "Warning!!! the release notes ", path, " are not read: over ",
                     static_cast<unsigned long long>(kMaxReleaseNotesBytes), " bytes, or not text");
        return std::string();
    }
    return text;
}

}  // namespace

// startCheck() calls this before it looks for reasons to refuse, so a check that cannot start has
// a report too.
void UpdateController::beginCheckReport() {
    checkReport = zkreport::RunReport();
    checkReport.kind = zkreport::RunKind::Check;
    checkReport.started = zkreport::utcNow();
    checkFile.clear();
    checkUrl.clear();
    zkcauses::keepNotes(&checkReport.notes, &checkReport.warnings);
}

void UpdateController::noteCheckDownload(const std::string& file, const std::string& url) {
    checkReport.steps.push_back({zkreport::StepKind::Download, url, file, 0});
    zkservice::writeReport(checkReport, true);
}

// Called before a download starts, and again by decideVersionList(), so that after a signature or
// key list the server's record names the version list.
void UpdateController::noteCheckFile(const std::string& file, const std::string& url) {
    checkFile = file;
    checkUrl = url;
}

// Turns the file noted last into the server's record and clears it, so a second call without a new
// noteCheckFile() adds nothing.
void UpdateController::noteServer(bool succeeded, const zkcauses::Cause& cause) {
    if (checkUrl.empty())
        return;  // no download was started from it
    checkReport.servers.push_back({checkUrl, checkFile, succeeded, cause, checkUnchanged});
    checkUnchanged.clear();
    checkUrl.clear();
    checkFile.clear();
}

// `result` is the version list when nothing newer was found, the registry when it was fetched, and
// null for a failed or refused check, which then lists no components.
void UpdateController::endCheckReport(int32_t code, const zkcauses::Cause& cause,
                                      const RemoteComponentSet* result) {
    // Ends the collecting that beginCheckReport() started, named by the same address.
    zkcauses::dropNotes(&checkReport.notes);
    checkReport.code = code;
    checkReport.cause = cause;
    checkReport.finished = zkreport::utcNow();
    // A failed check: the earliest time at which a server that asked for time may be contacted.
    checkReport.retryAfter.clear();
    if (code == zko::kCheckFailed) {
        int64_t earliest = 0;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        for (const zko::UpdateCenterEntry& entry :
             netInfo() ? netInfo()->updateCenters() : std::vector<zko::UpdateCenterEntry>()) {
            // The waiting times are looked up by the version list's URL, whichever file the server
            // refused.
            const int64_t until = retryTimes.until(zko::toAnsi(entry.simpleVersionUrl));
            // 0 means none found yet. With now = 1000 and times 900, 1300 and 1120, the 900 is
            // past and 1120 is kept.
            if (until > now && (earliest == 0 || until < earliest))
                earliest = until;
        }
        if (earliest != 0)
            checkReport.retryAfter = zktrust::formatUtcTime(earliest);
    }
    checkReport.components.clear();
    zko::FileService* files = fileService(1);
    if (result) {
        zko::ComponentRegistry* registry = componentRegistry();
        const std::map<std::string, zko::Version>& repaired = repairedVersions();
        // Versions a rollback took back (report/held_back.h) are not offered either.
        const std::map<std::string, zko::Version> rolledBack = heldBackVersions();
        auto record = [&](const std::string& id, const zko::Version& offered) {
            zko::Component* local = registry ? registry->getComponent(id) : nullptr;
            auto put = repaired.find(id);
            // A repaired version goes before the one the host's registry holds; a component found
            // in neither counts as not installed.
            const bool known = put != repaired.end() || local;
            const zko::Version installed = put != repaired.end() ? put->second
                                           : local               ? local->version
                                                                 : zko::Version();
            auto held = rolledBack.find(id);
            // With 1.9 installed and 2.0 rolled back, an offered 2.0 is "held-back" but 2.1 is
            // "newer". A component that is not installed is "newer" whatever was rolled back.
            const bool rolledBackNow = known && (installed < offered) && held != rolledBack.end() &&
                                       !(held->second < offered);
            checkReport.components.push_back({id, known ? installed.toString() : std::string(),
                                              offered.toString(),
                                              rolledBackNow                     ? "held-back"
                                              : !known || (installed < offered) ? "newer"
                                                                                : "current",
                                              zkcauses::Cause(), std::string()});
        };
        for (const auto& entry : result->versions) {
            // Components in `heldBack` are left out here and recorded once, further down.
            if (!heldBack.count(entry.first))
                record(entry.first, entry.second);
        }
        for (const auto& entry : result->components) {
            if (!heldBack.count(entry.first))
                record(entry.first, entry.second->version);
        }
        // The release notes of each newer component, from the registry (signed with it).
        if (result->kind == RemoteComponentSet::Kind::Registry && files) {
            // Runs before the held-back components are appended, so those get no release notes.
            for (zkreport::ComponentRecord& c : checkReport.components) {
                auto component = result->components.find(c.id);
                if (c.outcome == "newer" && component != result->components.end())
                    c.releaseNotes = readReleaseNotes(files->workingDirectory(), c.id,
                                                      component->second->version);
            }
        }
        for (const auto& entry : heldBack) {
            record(entry.first, entry.second);
            // Replaces the outcome record() worked out by comparing versions, which knows nothing
            // of `heldBack`.
            checkReport.components.back().outcome = "held-back";
        }
    }
    // -1 without keys, without an accepted statement, or when the statement gives no percentage;
    // the bucket then stays -1 too.
    checkReport.rolloutPercent = trust.active() ? trust.rollout() : -1;
    checkReport.rolloutBucket = -1;
    if (checkReport.rolloutPercent >= 0) {
        std::string problem;
        zko::FileService* workFiles = fileService(1);
        // A bucket this check has already determined is used again; otherwise it is obtained
        // through the working directory.
        checkReport.rolloutBucket =
            rolloutBucket >= 0 ? rolloutBucket
            : workFiles ? rollout::installationBucket(workFiles->workingDirectory(), &problem)
                        : -1;
        // With a percentage the report always has a bucket: 99 when none could be obtained.
        if (checkReport.rolloutBucket < 0)
            checkReport.rolloutBucket = 99;
    }
    // Filled whether or not there is a result, so a failed check reports the repairs as well.
    checkReport.repaired.clear();
    for (const auto& entry : repairedVersions())
        checkReport.repaired.push_back({entry.first, entry.second.toString()});
    // Has to come before the swap below, which empties the component records.
    zkservice::writeReport(checkReport, false);
    // One record per component of the update center: they are in the file now, and the check's
    // result holds what they were made of.
    std::vector<zkreport::ComponentRecord>().swap(checkReport.components);
}
