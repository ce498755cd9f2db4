#pragma once
// The completion events of the update-center downloads: command events with window id -1,
// queued by a UCDownloadThread for the update controller. They carry nothing else.

#include <wx/event.h>

// The version-list archive ("simpleversion") was downloaded completely.
wxDECLARE_EVENT(EVT_UC_SIMPLEVERSION_DOWNLOADED, wxCommandEvent);
// The version-list archive could not be downloaded.
wxDECLARE_EVENT(EVT_UC_SIMPLEVERSION_FAILED, wxCommandEvent);
// The registry archive ("registry") was downloaded completely.
wxDECLARE_EVENT(EVT_UC_REGISTRY_DOWNLOADED, wxCommandEvent);
// The registry archive could not be downloaded.
wxDECLARE_EVENT(EVT_UC_REGISTRY_FAILED, wxCommandEvent);
