// The operation slots of the host contract are what separately built hosts and plug-ins agree
// on. These tests read each operation's position in its class's virtual table and compare it with
// the number the contract gives it (1 is the destructor, which takes the first table entries).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "host/host_interfaces.h"
#include "host/update_service_api.h"
#include "zko/component.h"
#include "zko/event.h"
#include "zko/thread_helper.h"

namespace {

#if defined(__GNUC__) && !defined(_WIN32)
// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset of its entry
// in the virtual table. A virtual destructor takes entries 0 and 1 (complete and deleting), so
// operation n (n >= 2) sits at entry n.
template <class F>
int operationNumber(F member) {
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t), "unexpected member pointer size");
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &member, sizeof raw);
    if ((raw[0] & 1) == 0)
        return -1;  // not virtual
    return static_cast<int>((raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

struct Slot {
    const char* name;
    int actual;
    int expected;
};

void expectSlots(const std::vector<Slot>& slots) {
    for (const auto& s : slots)
        EXPECT_EQ(s.actual, s.expected) << s.name;
}

TEST(HostContractSlots, RegistriesHaveTheirOperationsAtTheirNumbers) {
    using namespace zko;
    expectSlots({
        {"ServiceRegistry::registerService", operationNumber(&ServiceRegistry::registerService), 2},
        {"ServiceRegistry::unregisterService", operationNumber(&ServiceRegistry::unregisterService),
         3},
        {"ServiceRegistry::findService", operationNumber(&ServiceRegistry::findService), 5},
        {"InfoRegistry::findService", operationNumber(&InfoRegistry::findService), 5},
        {"ComponentRegistry::listComponents", operationNumber(&ComponentRegistry::listComponents),
         4},
        {"ComponentRegistry::getComponent", operationNumber(&ComponentRegistry::getComponent), 9},
        {"ComponentRegistry::getArtifact", operationNumber(&ComponentRegistry::getArtifact), 11},
        {"EventBus::post", operationNumber(&EventBus::post), 2},
        {"EventBus::leave", operationNumber(&EventBus::leave), 4},
        {"EventBus::enter", operationNumber(&EventBus::enter), 5},
        {"ResourceRegistry::getResources", operationNumber(&ResourceRegistry::getResources), 2},
        {"ComponentResources::getResourcePath",
         operationNumber(&ComponentResources::getResourcePath), 4},
        {"ComponentResources::getString", operationNumber(&ComponentResources::getString), 7},
    });
}

TEST(HostContractSlots, NamedServicesHaveTheirOperationsAtTheirNumbers) {
    using namespace zko;
    expectSlots({
        {"ConfigInfo::isUpdateCheckEnabled", operationNumber(&ConfigInfo::isUpdateCheckEnabled),
         17},
        {"NetInfo::updateCenters", operationNumber(&NetInfo::updateCenters), 8},
        {"GlobalUI::messageBox", operationNumber(&GlobalUI::messageBox), 7},
        {"GlobalUI::openWebPage", operationNumber(&GlobalUI::openWebPage), 10},
        {"FileService::baseDirectory", operationNumber(&FileService::baseDirectory), 5},
        {"FileService::workingDirectory", operationNumber(&FileService::workingDirectory), 9},
        {"FileService::componentRegistryDirectory",
         operationNumber(&FileService::componentRegistryDirectory), 11},
        {"FileService::storeDirectory", operationNumber(&FileService::storeDirectory), 12},
        {"FileService::alternateStoreDirectory",
         operationNumber(&FileService::alternateStoreDirectory), 13},
        {"FileService::useAlternateStore", operationNumber(&FileService::useAlternateStore), 16},
        {"FileService::isUpdateCheckBlocked", operationNumber(&FileService::isUpdateCheckBlocked),
         17},
    });
}

// A class derived from the interface whose one new operation takes the first slot after the
// interface's own ones.
template <class Interface>
struct Extended : Interface {
    virtual void firstOperationAfter() {}
};

template <class Interface>
int slotsOf() {
    return operationNumber(&Extended<Interface>::firstOperationAfter) - 1;
}

// A host built to the contract has no operation past the last one the contract numbers, so the
// module must not call one: each interface ends at its last numbered operation.
TEST(HostContractSlots, InterfacesEndAtTheirLastNumberedOperation) {
    using namespace zko;
    expectSlots({
        {"ServiceRegistry", slotsOf<ServiceRegistry>(), 5},
        {"InfoRegistry", slotsOf<InfoRegistry>(), 5},
        {"ComponentRegistry", slotsOf<ComponentRegistry>(), 11},
        {"EventBus", slotsOf<EventBus>(), 5},
        {"ResourceRegistry", slotsOf<ResourceRegistry>(), 2},
        {"ComponentResources", slotsOf<ComponentResources>(), 7},
        {"ConfigInfo", slotsOf<ConfigInfo>(), 17},
        {"NetInfo", slotsOf<NetInfo>(), 8},
        {"GlobalUI", slotsOf<GlobalUI>(), 10},
        {"FileService", slotsOf<FileService>(), 17},
    });
}

TEST(HostContractSlots, FrameworkClassesHaveTheirOperationsAtTheirNumbers) {
    using namespace zko;
    expectSlots({
        {"Component::newInstance", operationNumber(&Component::newInstance), 5},
        {"Component::copyFrom", operationNumber(&Component::copyFrom), 6},
        {"ThreadHelper::Entry", operationNumber(&ThreadHelper::Entry), 2},
        {"ThreadHelper::onExit", operationNumber(&ThreadHelper::onExit), 3},
        {"ThreadHelper::onKilled", operationNumber(&ThreadHelper::onKilled), 4},
        {"Event::toString", operationNumber(&Event::toString), 2},
        {"UpdateServiceApi::getName", operationNumber(&UpdateServiceApi::getName), 2},
        {"UpdateServiceApi::checkForUpdates", operationNumber(&UpdateServiceApi::checkForUpdates),
         3},
        {"UpdateServiceApi::isCheckCompleted", operationNumber(&UpdateServiceApi::isCheckCompleted),
         4},
        {"UpdateServiceApi::updateComponents", operationNumber(&UpdateServiceApi::updateComponents),
         5},
        {"UpdateServiceApi::isUpdating", operationNumber(&UpdateServiceApi::isUpdating), 6},
    });
}
#endif

}  // namespace
