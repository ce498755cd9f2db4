#pragma once
// The completion events of the update-center downloads: thread events (the base library's
// wxThreadEvent, see docs/internals/platform.md) with id -1,
// queued by a UCDownloadThread for the update controller. They carry nothing else.

#include <wx/event.h>

// The version-list archive ("simpleversion") was downloaded completely.
wxDECLARE_EVENT(EVT_UC_SIMPLEVERSION_DOWNLOADED, wxThreadEvent);
// The version-list archive could not be downloaded.
wxDECLARE_EVENT(EVT_UC_SIMPLEVERSION_FAILED, wxThreadEvent);
// The registry archive ("registry") was downloaded completely.
wxDECLARE_EVENT(EVT_UC_REGISTRY_DOWNLOADED, wxThreadEvent);
// The registry archive could not be downloaded.
wxDECLARE_EVENT(EVT_UC_REGISTRY_FAILED, wxThreadEvent);
