#pragma once
// How a host sees the service that the update plug-in registers as "updateservice": a counted
// object whose operations sit at slots 2 to 6, after the destructor.

#include <cstdint>
#include <string>
#include <vector>

#include "zko/referenced.h"

namespace zko {

// The service's notifications (zko::NotifyEvent, serviceName "UpdateService"): their category
// and the codes of a check's end.
constexpr int32_t kUpdateNotifyCategory = 4;
enum CheckNotificationCode : int32_t {
    kCheckFinished = 4,  // a check completed; isCheckCompleted() is true
    kCheckFailed = 5,    // a check failed
};

// The codes of the service's component events (zko::ComponentEvent): how an update run ended,
// and a check that every update-center server failed.
enum ComponentEventCode : int32_t {
    kUpdateSucceeded = 0,
    kUpdateRefusedVersionTooLow = 1,  // the self-update guard: the installed version is too low
    kUpdateCancelled = 2,
    kCheckFailedEverywhere = 3,  // every update-center server failed
    kUpdateFailed = 4,           // a run that failed, or that could not start
};

// The run report: the record of the last check or update run that the service writes, as JSON,
// in the "FileService" working directory, replaced whole after every run (docs/run-report.md).
// Its "schema" field holds kRunReportSchemaVersion.
constexpr const char* kRunReportFileName = "run-report.json";
constexpr int kRunReportSchemaVersion = 4;

// Files a host may write into the working directory for the service's next check:
// kRetryAfterFileName holds the times before which update-center servers asked not to be
// contacted (Retry-After); a host that removes it overrides them (zkhost check --force).
// kForcedUpdatesFileName lists component ids, one a line, that the next check offers whatever
// the center's phased rollout holds back (zkhost update --force ID); the check reads it and
// removes it.
constexpr const char* kRetryAfterFileName = "retry-after";
constexpr const char* kForcedUpdatesFileName = "forced-updates";

class UpdateServiceApi : public SafeReferenced {
public:
    ~UpdateServiceApi() override = default;             // 1
    virtual std::string getName() = 0;                  // 2
    virtual bool checkForUpdates() = 0;                 // 3
    virtual bool isCheckCompleted() = 0;                // 4
    virtual std::vector<std::string> updateComponents(  // 5
        const std::vector<std::string>& ids) = 0;
    virtual bool isUpdating() = 0;  // 6
};

}  // namespace zko
