#pragma once
// The host application's one exported function. Plug-ins call it to reach the host's interfaces;
// the host executable defines it and exports it to the plug-ins it loads.

// On Windows the host program exports it by name, and a plug-in (a DLL, which cannot leave it to
// be resolved against whichever program loads it) looks it up there when it first calls it.
#ifdef _WIN32
#define ZK_HOST_EXPORT __declspec(dllexport)
#else
#define ZK_HOST_EXPORT
#endif

extern "C" {
// id: one of zko::HostInterfaceId. Returns the interface (ServiceRegistry*, InfoRegistry*, ...)
// or null when the host has none.
ZK_HOST_EXPORT void* invoke(int id);
}
