/*
 * Saves a run's report in the host's working directory, with the running flag set in it just for
 * the write, and returns early without a file service.
 */
#include "service/run_notes.h"

#include "service/host_access.h"

namespace zkservice {

void writeReport(zkreport::RunReport& report, bool running) {
    zko::FileService* files = fileService(1);
    if (!files)
        return;
    report.running = running;
    std::string error;
    if (!zkreport::writeRunReport(files->workingDirectory(), report, &error))
        zko::logLine(7, "Warning!!! the run report cannot be written: ", error);
    report.running = false;
}

}  // namespace zkservice
