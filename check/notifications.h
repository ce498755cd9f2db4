#pragma once
// The events the service posts on the host's event bus. Every posting goes through postNewEvent
// (service/host_access.h): the event is created, referenced, posted when there is a bus, and
// released.

#include <cstdint>

class UpdateService;

// Notification codes (category 4).
enum CheckNotificationCode : int32_t {
    kCheckFinished = 4,  // a check completed; isCheckCompleted() is true
    kCheckFailed = 5,    // a check failed
};

// Component event codes.
enum ComponentEventCode : int32_t {
    kUpdateSucceeded = 0,
    kUpdateRefusedVersionTooLow = 1,
    kUpdateCancelled = 2,
    kCheckFailedEverywhere = 3,  // every update-center server failed
    kUpdateFailed = 4,
};

constexpr int32_t kNotifyCategoryUpdate = 4;

// Posts a notification naming the service (category 4, the given code, "UpdateService").
void postCheckNotification(UpdateService* service, int32_t code);
// Posts a component event with the given code.
void postComponentEvent(int32_t code);
