// The controller's event table: each of the four update-center event types reaches its handler
// whatever the event's window id.

#include <gtest/gtest.h>

#include <set>

#include "check/uc_download_thread.h"
#include "check/uc_events.h"
#include "service/update_controller.h"
#include "service/update_service.h"
#include "testing/testhost/test_host.h"
#include "testing/testhost/toolkit.h"
#include "zko/thread_helper.h"

namespace {

const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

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
            wxThreadEvent event(type, id);
            EXPECT_TRUE(controller.ProcessEvent(event)) << "type " << type << " id " << id;
        }
    }
    // With no download under way, a failure report changes nothing.
    EXPECT_EQ(controller.failures, 0);
    EXPECT_TRUE(host.eventBus.events.empty());
    EXPECT_TRUE(host.logMessages().empty());

    wxThreadEvent other(wxEVT_THREAD, -1);
    EXPECT_FALSE(controller.ProcessEvent(other));
}

// Each event type reaches its own handler: the handler's first log line names the archive and
// the outcome. The event carries the serial of the controller's current download.
TEST(ControllerEvents, EachTypeReachesItsOwnHandler) {
    testhost::TestHost host;
    host.netInfo->centers = {{"http://127.0.0.1:1/sv.rar", "http://127.0.0.1:1/reg.rar"}};
    // The extraction that follows a download cannot start: its destination cannot be made.
    testhost::writeFile(host.root + "/file", "x");
    host.fileService->working = host.root + "/file/work";
    struct Case {
        wxEventType type;
        bool simpleVersion;
        std::string firstLine;
    };
    const Case cases[] = {
        {EVT_UC_SIMPLEVERSION_DOWNLOADED, true,
         "Download simpleversion from update center http://127.0.0.1:1/sv.rar"},
        {EVT_UC_SIMPLEVERSION_FAILED, true,
         "Cannot download simpleversion from update center  http://127.0.0.1:1/sv.rar !"},
        {EVT_UC_REGISTRY_DOWNLOADED, false,
         "Download registry from update center http://127.0.0.1:1/reg.rar"},
        {EVT_UC_REGISTRY_FAILED, false,
         "Cannot download registry from update center http://127.0.0.1:1/reg.rar !"},
    };
    for (const Case& c : cases) {
        UpdateController controller(nullptr);
        wxEvtHandler elsewhere;  // gets the unstarted thread's own failure event
        zko::ThreadHelper::refuseStartsForTesting(1);
        controller.download = new UCDownloadThread(
            &elsewhere, c.simpleVersion, "/nowhere",
            c.simpleVersion ? "http://127.0.0.1:1/sv.rar" : "http://127.0.0.1:1/reg.rar");
        zko::ThreadHelper::refuseStartsForTesting(0);
        host.clearLog();
        wxThreadEvent event(c.type, -1);
        event.SetExtraLong(controller.download->serial());
        EXPECT_TRUE(controller.ProcessEvent(event));
        EXPECT_FALSE(controller.download);
        const std::vector<std::string> lines = host.logMessagesAt(5);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.firstLine);
        host.eventBus.events.clear();
    }
}

}  // namespace
