// Static initialisation of the updateservice module: registers the service while the module is
// being loaded. Built only into the module, never into the test libraries.

#include "service/registration.h"

namespace {

struct ModuleRegistration {
    ModuleRegistration() { registerUpdateService(); }
};

// Runs before the module's other static initialisers.
#if defined(__GNUC__)
__attribute__((init_priority(101)))
#endif
ModuleRegistration registration;

}  // namespace
