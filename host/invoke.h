#pragma once
// The host application's one exported function. Plug-ins call it to reach the host's interfaces;
// the host executable defines it and exports it to the plug-ins it loads.

extern "C" {
// id: one of zko::HostInterfaceId. Returns the interface (ServiceRegistry*, InfoRegistry*, ...)
// or null when the host has none.
void* invoke(int id);
}
