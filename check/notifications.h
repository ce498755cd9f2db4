#pragma once
// The events the service posts on the host's event bus. Every posting goes through postNewEvent
// (service/host_access.h): the event is created, referenced, posted when there is a bus, and
// released.

#include <cstdint>

#include "host/update_service_api.h"

class UpdateService;

// Posts a notification naming the service (category 4, the given code, "UpdateService").
void postCheckNotification(UpdateService* service, int32_t code);
// Posts a component event with the given code.
void postComponentEvent(int32_t code);
