// The facade, the registration steps and the notifications, linked into the test process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/notifications.h"
#include "service/host_access.h"
#include "service/registration.h"
#include "service/update_controller.h"
#include "service/update_service.h"
#include "testing/testhost/test_host.h"
#include "zko/event.h"

namespace {

using Strings = std::vector<std::string>;

// The checks read the controller's public fields directly, so they pin the state its constructor
// leaves before any check has run.
TEST(ServiceFacade, NewServiceAnswersNothingDoneYet) {
    testhost::TestHost host;
    zko::ref_ptr<UpdateService> service(new UpdateService);
    EXPECT_EQ(service->getName(), "UpdateService");
    EXPECT_FALSE(service->isCheckCompleted());
    EXPECT_FALSE(service->isUpdating());
    UpdateController* c = service->controller;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->owner, service.get());
    // The controller's constructor makes the job itself, so it exists before a check has found
    // anything; updatesAvailable is what keeps it from being started too early.
    EXPECT_NE(c->job, nullptr);
    EXPECT_FALSE(c->checkCompleted);
    EXPECT_FALSE(c->updatesAvailable);
    EXPECT_EQ(c->archiveCounter, 1);
    EXPECT_EQ(c->serverIndex, 0);
    EXPECT_EQ(c->failures, 0);
    EXPECT_EQ(c->extraction, nullptr);
    EXPECT_FALSE(c->download);
    EXPECT_FALSE(c->checkResult);
    EXPECT_TRUE(c->unrarPath.empty());
}

// With updatesAvailable still false, the controller returns an empty list before it reaches the
// job. The ids must be logged all the same, so the logging cannot depend on the update being
// accepted.
TEST(ServiceFacade, UpdateComponentsLogsEachIdAndRefusesWithoutACompletedCheck) {
    testhost::TestHost host;
    zko::ref_ptr<UpdateService> service(new UpdateService);
    EXPECT_EQ(service->updateComponents({"a", "b", "c"}), Strings{});
    EXPECT_EQ(host.logMessages(),
              (Strings{"will updates:  a", "will updates:  b", "will updates:  c"}));
    EXPECT_EQ(service->updateComponents({}), Strings{});
}

TEST(HostAccess, AccessorsAnswerNullWhenTheHostLacksTheService) {
    testhost::TestHost host;
    EXPECT_EQ(fileService(1), host.fileService.get());
    EXPECT_EQ(configInfo(), host.configInfo.get());
    EXPECT_EQ(netInfo(), host.netInfo.get());
    EXPECT_EQ(componentRegistry(), &host.componentRegistry);

    // Two services are withdrawn while the host keeps both registries. configInfo() must still
    // answer, which shows that one missing service does not hide another.
    host.setFileServiceRegistered(false);
    host.setInfoServiceRegistered("NetInfo", false);
    EXPECT_EQ(fileService(1), nullptr);
    EXPECT_EQ(netInfo(), nullptr);
    EXPECT_NE(configInfo(), nullptr);

    // Now the registries themselves are missing. The file service is registered again first, so
    // that a null answer can come only from the absent registry and not from the earlier
    // withdrawal.
    host.hasServiceRegistry = false;
    host.hasInfoRegistry = false;
    host.setFileServiceRegistered(true);
    EXPECT_EQ(fileService(1), nullptr);
    EXPECT_EQ(configInfo(), nullptr);
}

// An event whose destruction the test can see.
class TrackedEvent : public zko::ComponentEvent {
public:
    // The event keeps a bare pointer to the flag and writes through it when destroyed, so the flag
    // must outlive the event.
    explicit TrackedEvent(bool* destroyed) : zko::ComponentEvent(9), destroyed_(destroyed) {}
    ~TrackedEvent() override { *destroyed_ = true; }

private:
    bool* destroyed_;
};

// The caller passes a raw new event and never releases it, so postNewEvent has to manage its
// lifetime whether or not a bus takes it.
TEST(Notifications, WithoutABusTheEventIsCreatedAndReleased) {
    testhost::TestHost host;
    host.hasEventBus = false;
    bool destroyed = false;
    postNewEvent(new TrackedEvent(&destroyed));
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(host.eventBus.events.empty());

    host.hasEventBus = true;
    destroyed = false;
    postNewEvent(new TrackedEvent(&destroyed));
    EXPECT_FALSE(destroyed);  // the bus keeps it
    ASSERT_EQ(host.eventBus.events.size(), 1u);
    // A count of 1 means the bus is the sole holder: postNewEvent has kept no reference of its
    // own, which would leak the event.
    EXPECT_EQ(host.eventBus.events[0]->referenceCount(), 1);
    // Emptying the bus here also matters for the test's own safety: `destroyed` goes out of scope
    // before `host`, so an event left on the bus would write to a dead variable.
    host.eventBus.events.clear();
    EXPECT_TRUE(destroyed);
}

TEST(Notifications, CarryEveryFieldValue) {
    testhost::TestHost host;
    zko::ref_ptr<UpdateService> service(new UpdateService);
    postCheckNotification(service.get(), zko::kCheckFailed);
    postCheckNotification(service.get(), zko::kCheckFinished);
    postComponentEvent(zko::kCheckFailedEverywhere);
    ASSERT_EQ(host.eventBus.events.size(), 3u);

    for (int i = 0; i < 2; ++i) {
        auto* n = dynamic_cast<zko::NotifyEvent*>(host.eventBus.events[i].get());
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->domain, 2);
        EXPECT_EQ(n->priority, 2);
        EXPECT_FALSE(n->first);
        EXPECT_FALSE(n->second);
        EXPECT_EQ(n->type, 6);
        EXPECT_EQ(n->source.get(), service.get());
        EXPECT_EQ(n->flags, 0);
        EXPECT_EQ(n->category, 4);
        // The events stand in posting order: index 0 is the failed check with code 5, index 1 the
        // finished one with code 4.
        EXPECT_EQ(n->code, i == 0 ? 5 : 4);
        EXPECT_EQ(n->serviceName, "UpdateService");
    }
    auto* c = dynamic_cast<zko::ComponentEvent*>(host.eventBus.events[2].get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->domain, 2);
    EXPECT_EQ(c->priority, 2);
    EXPECT_FALSE(c->first);
    EXPECT_FALSE(c->second);
    EXPECT_EQ(c->type, 7);
    // The component event names no source and so adds no reference: the test's own one plus two
    // notifications give the 3 expected below.
    EXPECT_FALSE(c->source);
    EXPECT_EQ(c->flags, 0);
    EXPECT_EQ(c->code, 3);
    // Each notification holds a reference on the service.
    EXPECT_EQ(service->referenceCount(), 3);
}

TEST(Registration, ANotificationKeepsTheServiceAliveAfterUnregistration) {
    testhost::TestHost host;
    registerUpdateService();
    ASSERT_TRUE(theService);
    EXPECT_EQ(host.serviceRegistry.calls, Strings{"register updateservice"});
    // This raw pointer adds no reference. It stays valid after unregistration only because the
    // notification posted next holds the service.
    UpdateService* service = theService.get();
    postCheckNotification(service, zko::kCheckFailed);

    unregisterUpdateService();
    EXPECT_FALSE(theService);
    EXPECT_EQ(host.serviceRegistry.calls,
              (Strings{"register updateservice", "unregister updateservice"}));
    ASSERT_EQ(host.eventBus.events.size(), 1u);
    zko::SafeReferenced* source = host.eventBus.events[0]->source.get();
    ASSERT_EQ(source, service);
    // Exactly one reference is left, the event's, so unregistering has released both the global's
    // and the registry's.
    EXPECT_EQ(source->referenceCount(), 1);
    EXPECT_EQ(static_cast<UpdateService*>(source)->getName(), "UpdateService");
    host.eventBus.events.clear();  // the last reference: the service goes now
    unregisterUpdateService();     // a second call does nothing
    EXPECT_EQ(host.serviceRegistry.calls.size(), 2u);
}

TEST(Registration, WithoutAServiceRegistryNoServiceIsMade) {
    testhost::TestHost host;
    host.hasServiceRegistry = false;
    registerUpdateService();
    EXPECT_FALSE(theService);
    // Unregistering must also cope with a service that was never made, and must not reach the
    // registry.
    unregisterUpdateService();
    EXPECT_TRUE(host.serviceRegistry.calls.empty());
}

}  // namespace
