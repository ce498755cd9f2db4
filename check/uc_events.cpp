#include "check/uc_events.h"

// Allocated from the toolkit at module load, in this order.
wxDEFINE_EVENT(EVT_UC_SIMPLEVERSION_DOWNLOADED, wxThreadEvent);
wxDEFINE_EVENT(EVT_UC_SIMPLEVERSION_FAILED, wxThreadEvent);
wxDEFINE_EVENT(EVT_UC_REGISTRY_DOWNLOADED, wxThreadEvent);
wxDEFINE_EVENT(EVT_UC_REGISTRY_FAILED, wxThreadEvent);
