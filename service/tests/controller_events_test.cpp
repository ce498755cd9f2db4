// The controller's event table: each of the four update-center event types reaches its handler
// whatever the event's window id.

#include <gtest/gtest.h>

#include <set>

#include "check/uc_events.h"
#include "service/update_controller.h"
#include "service/update_service.h"
#include "testing/testhost/test_host.h"

namespace {

class InspectedController : public UpdateController {
public:
    using UpdateController::UpdateController;
    const wxEventTable* table() const { return GetEventTable(); }
};

TEST(ControllerEvents, TableRoutesEachUpdateCenterEventTypeForAnyWindowId) {
    testhost::TestHost host;
    InspectedController controller(nullptr);
    std::set<wxEventType> routed;
    for (const wxEventTableEntry* e = controller.table()->entries; e->m_fn; ++e) {
        EXPECT_EQ(e->m_id, wxID_ANY);
        EXPECT_EQ(e->m_lastId, wxID_ANY);
        routed.insert(e->m_eventType);
    }
    EXPECT_EQ(routed,
              (std::set<wxEventType>{EVT_UC_SIMPLEVERSION_DOWNLOADED, EVT_UC_SIMPLEVERSION_FAILED,
                                     EVT_UC_REGISTRY_DOWNLOADED, EVT_UC_REGISTRY_FAILED}));
    EXPECT_EQ(routed.size(), 4u);  // four distinct types
}

TEST(ControllerEvents, FailureEventsAreHandledWithAnyIdAndIgnoredWithoutADownload) {
    testhost::TestHost host;
    UpdateController controller(nullptr);
    for (wxEventType type : {EVT_UC_SIMPLEVERSION_FAILED, EVT_UC_REGISTRY_FAILED}) {
        for (int id : {-1, 0, 4711}) {
            wxCommandEvent event(type, id);
            EXPECT_TRUE(controller.ProcessEvent(event)) << "type " << type << " id " << id;
        }
    }
    // With no download under way, a failure report changes nothing.
    EXPECT_EQ(controller.failures, 0);
    EXPECT_TRUE(host.eventBus.events.empty());
    EXPECT_TRUE(host.logMessages().empty());

    wxCommandEvent other(wxEVT_BUTTON, -1);
    EXPECT_FALSE(controller.ProcessEvent(other));
}

}  // namespace
