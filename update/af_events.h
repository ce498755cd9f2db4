#pragma once
// The events of an artifact download: command events with window id -1, queued by an
// AFDownloadThread for its downloader's ArtifactEventSink and handled on the main thread, in the
// order the thread queued them.

#include <wx/event.h>

// The whole body arrived and was written to the local file.
wxDECLARE_EVENT(EVT_AF_DOWNLOADED, wxCommandEvent);
// The download failed (no connection, a non-2xx answer, a short body, a stall, a write error).
wxDECLARE_EVENT(EVT_AF_FAILED, wxCommandEvent);
// The connection was made; the client data carries the announced size (0 when none).
wxDECLARE_EVENT(EVT_AF_SIZE, wxCommandEvent);
// One block was written to the local file.
wxDECLARE_EVENT(EVT_AF_PROGRESS, wxCommandEvent);
