#pragma once
// Registration of the service with the host. The module's static initialisation calls
// registerUpdateService() while the module is being loaded, and unregisterUpdateService() runs
// when it is unloaded (module_main.cpp). Both run on the thread that loads and unloads the module.

#include "service/update_service.h"
#include "zko/referenced.h"

// Holds one counted reference, like zko::ref_ptr, but has no destructor of its own: it must stay
// usable until the module's at-exit handler has run, whatever the order of static destruction.
class ServiceHolder {
public:
    UpdateService* get() const { return service_; }
    explicit operator bool() const { return service_ != nullptr; }
    UpdateService* operator->() const { return service_; }
    // Takes one reference on the service, releasing the one held before.
    void set(UpdateService* service);
    // Clears the holder first, then releases its reference (which may destroy the service).
    void reset();

private:
    UpdateService* service_ = nullptr;
};

// The module's one service; empty when the host had no service registry at load, and after
// unregistration. Holds one reference for the module.
extern ServiceHolder theService;

void registerUpdateService();
// Withdraws the service and releases the module's reference. Safe to call more than once.
void unregisterUpdateService();
