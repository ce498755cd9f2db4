/*
 * A job that runs nothing: its window holder lives and dies with it, while the two globals keep
 * their values from job to job.
 */
#include "ui/tests/recording_job.h"

#include "ui/update_ui.h"
#include "update/update_job.h"

namespace recordingjob {
int cancelCalls = 0;
int32_t percent = 0;
}  // namespace recordingjob

UpdateJob::UpdateJob(UpdateController* owner) : controller(owner), ui(new UpdateUI(this)) {}

UpdateJob::~UpdateJob() {
    ui->deleteWindow();
    delete ui;
}

void UpdateJob::cancel() {
    ++recordingjob::cancelCalls;
    ui->closeWindow();
}

int32_t UpdateJob::progressPercent() const {
    return recordingjob::percent;
}
