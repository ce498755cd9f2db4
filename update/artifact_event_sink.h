#pragma once

#include <wx/event.h>

class ArtifactDownloader;

// Receives the events of one downloader's threads on the main thread. Owned by its downloader;
// deleting it drops every event still queued for it.
class ArtifactEventSink : public wxEvtHandler {
public:
    explicit ArtifactEventSink(ArtifactDownloader* owner);
    ~ArtifactEventSink() override;
    ArtifactEventSink(const ArtifactEventSink&) = delete;
    ArtifactEventSink& operator=(const ArtifactEventSink&) = delete;

    void onDownloaded(wxThreadEvent& event);
    void onDownloadFailed(wxThreadEvent& event);
    void onSizeKnown(wxThreadEvent& event);
    void onProgress(wxThreadEvent& event);

    ArtifactDownloader* owner;  // no reference

private:
    wxDECLARE_EVENT_TABLE();
};
