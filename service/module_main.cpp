// Static initialisation of the updateservice module: registers the service while the module is
// being loaded. Built only into the module, never into the test libraries.

#include "service/registration.h"

namespace {

// Its destructor joins the module's own at-exit list, which the runtime runs when the module is
// unloaded (not at process exit, as a plain atexit() would under some sanitizer runtimes). It is
// registered whether or not a service was created.
struct ModuleRegistration {
    ModuleRegistration() { registerUpdateService(); }
    ~ModuleRegistration() { unregisterUpdateService(); }
};

// Runs before the module's other static initialisers.
#if defined(__GNUC__)
__attribute__((init_priority(101)))
#endif
ModuleRegistration registration;

}  // namespace
