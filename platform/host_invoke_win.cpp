// Windows only, linked into the plug-in and the window library: a DLL cannot leave `invoke` to be
// resolved against whichever program loads it, as a shared object does on Linux. Its calls come
// here and go on to the `invoke` that the loading program exports (host/invoke.h).
#include <windows.h>

#include "host/invoke.h"

extern "C" void* invoke(int id) {
    using Invoke = void* (*)(int);
    static const Invoke host = reinterpret_cast<Invoke>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "invoke")));
    return host ? host(id) : nullptr;
}
