/*
 * Wraps a bare code in a newly allocated host event and hands it to postNewEvent(), which sees to
 * its release.
 */
#include "check/notifications.h"

#include "service/host_access.h"
#include "service/update_service.h"
#include "zko/event.h"

void postCheckNotification(UpdateService* service, int32_t code) {
    postNewEvent(new zko::NotifyEvent(service, zko::kUpdateNotifyCategory, code, "UpdateService"));
}

void postComponentEvent(int32_t code) {
    postNewEvent(new zko::ComponentEvent(code));
}
