#pragma once
// The toolkit's own messages (a failed layout load, an unreadable image, ...) go into the host's
// log instead of modal dialogs, so that an unattended run never waits for someone to close one.

#include <wx/log.h>

namespace zkhost {

// Writes each toolkit message as one log line: errors and warnings at level 5, "Toolkit error: "
// or "Toolkit warning: " before the text; everything else at level 7, "Toolkit: " before it.
class ToolkitLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};

}  // namespace zkhost
