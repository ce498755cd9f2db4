/*
 * Passes the host's calls on to a controller that the service creates with itself and deletes in
 * its destructor. Starting a check, starting an update and asking for a running update are
 * guarded: an exception is logged with the operation's name and answered with false or an empty
 * list.
 */
#include "service/update_service.h"

#include <exception>

#include "service/update_controller.h"
#include "zko/log.h"

namespace {

// Runs inside catch handlers, so an exception from the logging itself is swallowed too.
void logFailure(const char* operation) noexcept {
    try {
        zko::logLine(1, "UpdateService::", operation, " failed: ", "unexpected error");
    } catch (...) {
    }
}

}  // namespace

UpdateService::UpdateService() : controller(new UpdateController(this)) {}

UpdateService::~UpdateService() {
    delete controller;
    controller = nullptr;
}

std::string UpdateService::getName() {
    return "UpdateService";
}

bool UpdateService::checkForUpdates() {
    try {
        return controller->startCheck();
    } catch (...) {
        logFailure("checkForUpdates");
        return false;
    }
}

bool UpdateService::isCheckCompleted() {
    return controller->checkCompleted;
}

std::vector<std::string> UpdateService::updateComponents(const std::vector<std::string>& ids) {
    try {
        // A running update refuses the new request before any id is logged.
        if (isUpdating())
            return {};
        for (const auto& id : ids)
            zko::logLine(7, "will updates:  ", id);
        return controller->updateComponents(ids);
    } catch (...) {
        logFailure("updateComponents");
        return {};
    }
}

bool UpdateService::isUpdating() {
    try {
        return controller->isUpdating();
    } catch (...) {
        logFailure("isUpdating");
        return false;
    }
}
