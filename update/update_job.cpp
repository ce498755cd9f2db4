#include "update/update_job.h"

#include "ui/update_ui.h"

UpdateJob::UpdateJob(UpdateController* owner) : controller(owner), ui(new UpdateUI(this)) {}

UpdateJob::~UpdateJob() {
    ui->deleteWindow();
    delete ui;
}

std::vector<std::string> UpdateJob::start(const std::vector<std::string>& /*ids*/) {
    return {};
}

bool UpdateJob::isUpdating() const {
    return false;
}

void UpdateJob::cancel() {}

int32_t UpdateJob::progressPercent() const {
    return 0;
}
