/*
 * Chooses prefix and log level from the toolkit's message level and passes on only the text; any
 * level without its own case gets the default line.
 */
#include "apps/zkhost/toolkit_log.h"

#include "zko/log.h"

namespace zkhost {

void ToolkitLog::DoLogRecord(wxLogLevel level, const wxString& msg,
                             const wxLogRecordInfo& /*info*/) {
    switch (level) {
        case wxLOG_FatalError:
        case wxLOG_Error:
            zko::logLine(5, "Toolkit error: ", msg);
            break;
        case wxLOG_Warning:
            zko::logLine(5, "Toolkit warning: ", msg);
            break;
        default:
            zko::logLine(7, "Toolkit: ", msg);
            break;
    }
}

}  // namespace zkhost
