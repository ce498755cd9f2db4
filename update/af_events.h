#pragma once
// The events of an artifact download: thread events (the base library's wxThreadEvent, see
// docs/internals/platform.md) with id -1, queued by an
// AFDownloadThread for its downloader's ArtifactEventSink and handled on the main thread, in the
// order the thread queued them.

#include <wx/event.h>

// The whole body arrived and was written to the local file.
wxDECLARE_EVENT(EVT_AF_DOWNLOADED, wxThreadEvent);
// The download failed (no connection, a non-2xx answer, a short body, a stall, a write error).
wxDECLARE_EVENT(EVT_AF_FAILED, wxThreadEvent);
// The connection was made; the 64-bit payload carries the announced size (0 when none).
wxDECLARE_EVENT(EVT_AF_SIZE, wxThreadEvent);
// One block was written to the local file.
wxDECLARE_EVENT(EVT_AF_PROGRESS, wxThreadEvent);
