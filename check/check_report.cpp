// The run report of an update check (report/run_report.h): a record per server tried, and for a
// completed check what its result offers against what is installed.

#include <string>

#include "metadata/installation_guard.h"
#include "metadata/remote_component_set.h"
#include "service/host_access.h"
#include "service/run_notes.h"
#include "service/update_controller.h"
#include "zko/component.h"
#include "zko/files.h"
#include "zko/log.h"

namespace {

// Version order: the four numbers as signed integers, the first number first.
bool isNewer(const zko::Version& a, const zko::Version& b) {
    for (int i = 0; i < 4; ++i) {
        if (a.number[i] != b.number[i])
            return a.number[i] > b.number[i];
    }
    return false;
}

}  // namespace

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

void UpdateController::noteCheckFile(const std::string& file, const std::string& url) {
    checkFile = file;
    checkUrl = url;
}

void UpdateController::noteServer(bool succeeded, const zkcauses::Cause& cause) {
    if (checkUrl.empty())
        return;  // no download was started from it
    checkReport.servers.push_back({checkUrl, checkFile, succeeded, cause});
    checkUrl.clear();
    checkFile.clear();
}

void UpdateController::endCheckReport(int32_t code, const zkcauses::Cause& cause,
                                      const RemoteComponentSet* result) {
    zkcauses::dropNotes(&checkReport.notes);
    checkReport.code = code;
    checkReport.cause = cause;
    checkReport.finished = zkreport::utcNow();
    checkReport.components.clear();
    if (result) {
        zko::ComponentRegistry* registry = componentRegistry();
        const std::map<std::string, zko::Version>& repaired = repairedVersions();
        auto record = [&](const std::string& id, const zko::Version& offered) {
            zko::Component* local = registry ? registry->getComponent(id) : nullptr;
            auto put = repaired.find(id);
            const bool known = put != repaired.end() || local;
            const zko::Version installed = put != repaired.end() ? put->second
                                           : local               ? local->version
                                                                 : zko::Version();
            checkReport.components.push_back(
                {id, known ? installed.toString() : std::string(), offered.toString(),
                 !known || isNewer(offered, installed) ? "newer" : "current", zkcauses::Cause()});
        };
        for (const auto& entry : result->versions)
            record(entry.first, entry.second);
        for (const auto& entry : result->components)
            record(entry.first, entry.second->version);
    }
    checkReport.repaired.clear();
    for (const auto& entry : repairedVersions())
        checkReport.repaired.push_back({entry.first, entry.second.toString()});
    zkservice::writeReport(checkReport, false);
}
