#pragma once
// The run report: the machine-readable record of one check or update run, which the service
// writes into the "FileService" working directory when the run ends (kRunReportFileName of
// host/update_service_api.h), replacing the previous one whole. Its JSON form is documented in
// docs/run-report.md; hosts read it with fromJson().

#include <cstdint>
#include <string>
#include <vector>

#include "causes/causes.h"

namespace zkreport {

// A rollback is zkhost's (apps/zkhost/rollback.h): it returns components to their previous
// version without the service.
enum class RunKind { Check, Update, Rollback };

// One download from a server: the URL, what it fetched ("simpleversion",
// "simpleversion.minisig", "registry", "artifact") and how it ended.
struct ServerRecord {
    std::string url;
    std::string file;
    bool succeeded = false;
    zkcauses::Cause cause;
    // The files this server answered 304 Not Modified for: the check used the copies it kept.
    std::vector<std::string> unchanged;
};

// One component of the run: its installed version before the run and the version it has after
// it (for a check: the version the update center offers), empty when there is none, and its
// outcome: "newer", "held-back" (newer, but not yet released to this installation by the
// center's phased rollout, or not newer than the version a rollback took back) or "current" for
// a check; "installed", "failed", "refused" or "cancelled" for an update; "rolled-back" or
// "failed" for a rollback.
struct ComponentRecord {
    std::string id;
    std::string before;
    std::string after;
    std::string outcome;
    zkcauses::Cause cause;
    // A check: the release notes the center gives the offered version; empty when none.
    std::string releaseNotes;
};

// What the start of the run finished of an earlier run that was killed: a component whose
// registry file the repair put in place, at its version.
struct RepairRecord {
    std::string id;
    std::string version;
};

// A step of a run, recorded as it happens, in order: what zkhost shows of a run while it goes on.
enum class StepKind {
    Download,         // a download began; subject: its URL
    Unpacked,         // an artifact was downloaded and unpacked; subject: its location
    DownloadFailed,   // an artifact could not be downloaded; subject: its location
    UnpackFailed,     // an artifact could not be unpacked; subject: its location
    ComponentFailed,  // a component failed; subject: its id
};

struct StepRecord {
    StepKind kind = StepKind::Download;
    std::string subject;
    // A download's: what it fetches (as ServerRecord::file) and the size its server announced
    // (0 when it announced none, or before its answer came).
    std::string file;
    uint64_t size = 0;
};

// What the clean-up of the store after an update run that completed removed
// (metadata/store_cleanup.h): `cleaned` false when it did not look (no completed run, an
// unfinished registry update, an unreadable registry file); `cause` when a removal failed.
struct StoreRecord {
    bool cleaned = false;
    uint64_t freedBytes = 0;
    int removedDirectories = 0;
    int removedRegistryFiles = 0;
    int removedFiles = 0;  // from store directories that stay
    zkcauses::Cause cause;
};

struct RunReport {
    RunKind kind = RunKind::Check;
    std::string started;   // UTC, ISO 8601
    std::string finished;  // UTC, ISO 8601
    // The code the service posted at the run's end: zko::CheckNotificationCode for a check,
    // zko::ComponentEventCode for an update.
    int code = 0;
    // The run's cause: the first failure that decided its outcome; none for a run that
    // succeeded.
    zkcauses::Cause cause;
    std::vector<ComponentRecord> components;
    std::vector<ServerRecord> servers;
    std::vector<RepairRecord> repaired;
    // The service's lines that tell what went wrong, in the order it logged them: the causes of
    // the servers, downloads, components and of the run, and what explains them.
    std::vector<std::string> notes;
    // What the user must know although nothing failed: nothing of the center is verified.
    std::vector<std::string> warnings;
    std::vector<StepRecord> steps;
    // The run is still going on: the report is rewritten as it goes, and "finished" is empty.
    bool running = false;
    // A check: the time (UTC, ISO 8601) before which the update center asked not to be
    // contacted again (Retry-After); empty when it did not.
    std::string retryAfter;
    // A check of a center under a phased rollout: the share of installations it releases its
    // new versions to (0 to 100) and this installation's bucket (0 to 99; released when below
    // the share); -1 when the center gives no rollout.
    int rolloutPercent = -1;
    int rolloutBucket = -1;
    StoreRecord store;  // update runs
};

// The token of a step kind: "download", "unpacked", "download-failed", "unpack-failed",
// "component-failed".
std::string stepName(StepKind kind);

// The code of an update run that posted no component event: nothing newer was selected (no
// cause), or the run could not start for its cause.
constexpr int kNotStarted = -1;

// The name of an outcome code: "completed", "failed" for a check; "updated", "refused",
// "cancelled", "failed", "failed-everywhere" for an update, and "nothing-newer" or "not-started"
// for kNotStarted (without or with a cause); "rolled-back" (0) or "failed" for a rollback;
// "unknown" otherwise.
std::string outcomeName(RunKind kind, int code, bool withCause = false);

// The current UTC time, ISO 8601 ("2027-01-04T22:50:00Z").
std::string utcNow();

// The report as JSON text (indented, ending in a newline), of schema kRunReportSchemaVersion.
std::string toJson(const RunReport& report);

// Reads a report of this schema. False, with the reason in `error`, for text that is no JSON,
// of another schema, or without the fields of one.
bool fromJson(const std::string& text, RunReport* report, std::string* error);

// The report's path in the working directory.
std::string reportPath(const std::string& workingDirectory);

// Writes the report atomically in `workingDirectory`. False, with the reason in `error`, when it
// could not be written; the previous report is then left as it was. The report of a run that is
// still going on (`running`) is written without syncing: the run's end writes it again, durably.
bool writeRunReport(const std::string& workingDirectory, const RunReport& report,
                    std::string* error);

}  // namespace zkreport
