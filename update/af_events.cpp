#include "update/af_events.h"

// Allocated from the toolkit at module load, in this order.
wxDEFINE_EVENT(EVT_AF_DOWNLOADED, wxCommandEvent);
wxDEFINE_EVENT(EVT_AF_FAILED, wxCommandEvent);
wxDEFINE_EVENT(EVT_AF_SIZE, wxCommandEvent);
wxDEFINE_EVENT(EVT_AF_PROGRESS, wxCommandEvent);
