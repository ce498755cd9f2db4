#include "update/af_events.h"

// Allocated from the toolkit at module load, in this order.
wxDEFINE_EVENT(EVT_AF_DOWNLOADED, wxThreadEvent);
wxDEFINE_EVENT(EVT_AF_FAILED, wxThreadEvent);
wxDEFINE_EVENT(EVT_AF_SIZE, wxThreadEvent);
wxDEFINE_EVENT(EVT_AF_PROGRESS, wxThreadEvent);
