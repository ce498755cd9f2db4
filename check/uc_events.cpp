#include "check/uc_events.h"

// Allocated from the toolkit at module load, in this order.
wxDEFINE_EVENT(EVT_UC_SIMPLEVERSION_DOWNLOADED, wxCommandEvent);
wxDEFINE_EVENT(EVT_UC_SIMPLEVERSION_FAILED, wxCommandEvent);
wxDEFINE_EVENT(EVT_UC_REGISTRY_DOWNLOADED, wxCommandEvent);
wxDEFINE_EVENT(EVT_UC_REGISTRY_FAILED, wxCommandEvent);
