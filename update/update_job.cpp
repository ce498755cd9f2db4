#include "update/update_job.h"

UpdateJob::UpdateJob(UpdateController* owner) : controller(owner) {}

UpdateJob::~UpdateJob() = default;

std::vector<std::string> UpdateJob::start(const std::vector<std::string>& /*ids*/) {
    return {};
}

bool UpdateJob::isUpdating() const {
    return false;
}
