// Loads the real updateservice plug-in with the platform's loader into a process whose host is
// the recording test host, and unloads it again, also in the middle of a check. Run under
// AddressSanitizer, the unload tests show that nothing of the plug-in is called once it is gone.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/update_service_api.h"
#include "testing/http/misbehaving_server.h"
#include "testing/testhost/test_host.h"
#include "testing/testhost/toolkit.h"

namespace {

const ::testing::Environment* const kToolkit =
    ::testing::AddGlobalTestEnvironment(new testhost::ToolkitEnvironment);

using testhost::processGone;
using testhost::runLoopUntil;

const std::string kPlugin = std::string(ZK_BINARY_DIR) + "/plugins/libupdateservice.so";

using Strings = std::vector<std::string>;

TEST(PluginModule, LoadRegistersTheServiceAndUnloadWithdrawsIt) {
    testhost::TestHost host;
    void* module = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();

    EXPECT_EQ(host.serviceRegistry.calls, Strings{"register updateservice"});
    auto* service =
        dynamic_cast<zko::UpdateServiceApi*>(host.serviceRegistry.findService("updateservice", 1));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->getName(), "UpdateService");
    EXPECT_EQ(host.serviceRegistry.findService("UpdateService", 1), nullptr);
    EXPECT_FALSE(service->isCheckCompleted());
    EXPECT_FALSE(service->isUpdating());

    EXPECT_EQ(service->updateComponents({"core", "utility", "docs"}), Strings{});
    EXPECT_EQ(host.logMessagesAt(7),
              (Strings{"will updates:  core", "will updates:  utility", "will updates:  docs"}));
    // The registry and the module each hold one reference.
    EXPECT_EQ(service->referenceCount(), 2);

    host.serviceRegistry.calls.clear();
    EXPECT_EQ(dlclose(module), 0);
    EXPECT_EQ(host.serviceRegistry.calls, Strings{"unregister updateservice"});
    EXPECT_EQ(host.serviceRegistry.findService("updateservice", 1), nullptr);
}

// The toolkit's GUI libraries and GTK mapped into this process, one line of /proc/self/maps each.
Strings mappedGuiLibraries() {
    Strings found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        for (const char* name : {"libwx_gtk3u", "libgtk-3", "libgdk-3", "libX11."}) {
            if (line.find(name) != std::string::npos &&
                std::find(found.begin(), found.end(), name) == found.end())
                found.push_back(name);
        }
    }
    return found;
}

// A console host (this test program is one, and so is zkhost for a check) gets a module that
// never maps the GUI toolkit: its window lives in a library of its own.
TEST(PluginModule, LoadsNoGuiLibraryIntoAConsoleHost) {
    ASSERT_EQ(mappedGuiLibraries(), Strings{}) << "the test program itself maps them";
    testhost::TestHost host;
    void* module = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto* service =
        dynamic_cast<zko::UpdateServiceApi*>(host.serviceRegistry.findService("updateservice", 1));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(mappedGuiLibraries(), Strings{});
    EXPECT_EQ(dlclose(module), 0);
}

TEST(PluginModule, LoadsAndUnloadsQuietlyWithoutAServiceRegistry) {
    testhost::TestHost host;
    host.hasServiceRegistry = false;
    void* module = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_EQ(host.serviceRegistry.calls, Strings{});
    EXPECT_EQ(host.serviceRegistry.findService("updateservice", 1), nullptr);
    EXPECT_EQ(dlclose(module), 0);
    EXPECT_EQ(host.serviceRegistry.calls, Strings{});
    EXPECT_TRUE(host.eventBus.events.empty());
}

TEST(PluginModule, CanBeLoadedAgainAfterUnload) {
    testhost::TestHost host;
    for (int round = 0; round < 2; ++round) {
        host.serviceRegistry.calls.clear();
        void* module = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        EXPECT_EQ(host.serviceRegistry.calls, Strings{"register updateservice"}) << round;
        ASSERT_EQ(dlclose(module), 0);
        EXPECT_EQ(host.serviceRegistry.calls,
                  (Strings{"register updateservice", "unregister updateservice"}))
            << round;
    }
}

// Ended: a zombie waiting to be reaped, or gone.
bool processEnded(long pid) {
    const std::string stat = testhost::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() ||
           (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

zko::UpdateServiceApi* registeredService(testhost::TestHost& host) {
    return dynamic_cast<zko::UpdateServiceApi*>(
        host.serviceRegistry.findService("updateservice", 1));
}

// The pid in the "extractFile result:" line of the running extraction, or 0.
long extractionPid(const testhost::TestHost& host) {
    const std::string marker = "extractFile result:";
    long pid = 0;
    for (const std::string& m : host.logMessages())
        if (m.compare(0, marker.size(), marker) == 0)
            pid = std::atol(m.c_str() + marker.size());
    return pid;
}

// A check against a server that hands out a version-list archive at once, with an "unrar" that
// takes its time: it ignores the terminate signal, sleeps and succeeds without extracting.
class PluginUnload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started());
        server.setReply("/center/simpleversion.rar",
                        httptest::Reply{httptest::Behaviour::Serve, "archive", 0, ""});
        host.netInfo->centers = {{wxString::FromUTF8(server.url("/center/simpleversion.rar")),
                                  wxString::FromUTF8(server.url("/center/registry.rar"))}};
        const std::string tool = host.root + "/slow-unrar";
        started = host.root + "/tool-started";
        ASSERT_TRUE(testhost::writeFile(
            tool, "#!/bin/sh\ntrap '' TERM\necho $$ >> '" + started + "'\nsleep 1\nexit 0\n"));
        ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
        host.installUtility(tool);
    }

    void* load() {
        host.serviceRegistry.calls.clear();
        void* module = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(module, nullptr) << dlerror();
        EXPECT_EQ(host.serviceRegistry.calls, Strings{"register updateservice"});
        return module;
    }
    void unload(void* module) {
        host.eventBus.events.clear();  // their source is the plug-in's service
        host.serviceRegistry.calls.clear();
        EXPECT_EQ(dlclose(module), 0);
        EXPECT_EQ(host.serviceRegistry.calls, Strings{"unregister updateservice"});
        EXPECT_EQ(registeredService(host), nullptr);
    }
    // Whether the tool with that pid has started (and ignores the terminate signal now).
    bool toolStarted(long pid) const {
        const std::string pids = "\n" + testhost::readFile(started);
        return pid > 0 && pids.find("\n" + std::to_string(pid) + "\n") != std::string::npos;
    }
    // Starts a check and runs the loop until the tool runs; returns its pid.
    long checkUntilTheToolRuns() {
        zko::UpdateServiceApi* service = registeredService(host);
        EXPECT_NE(service, nullptr);
        if (!service)
            return 0;
        host.clearLog();
        EXPECT_FALSE(service->checkForUpdates());
        EXPECT_TRUE(runLoopUntil([this] { return toolStarted(extractionPid(host)); }, 10000));
        return extractionPid(host);
    }

    testhost::TestHost host;
    httptest::MisbehavingServer server;
    std::string started;  // the tool appends its pid once it ignores the terminate signal
};

// The host unloads the plug-in while the tool runs; the tool, which ignores the terminate signal,
// is killed by the unload, and the toolkit reaps it afterwards. The plug-in loads again and checks
// again, to its end.
TEST_F(PluginUnload, DuringAnExtractionThenLoadedAgainChecksAgain) {
    void* module = load();
    const long first = checkUntilTheToolRuns();
    ASSERT_GT(first, 0);
    unload(module);
    // It ignores the terminate signal, so the unload has killed it; the toolkit reaps it.
    EXPECT_TRUE(processEnded(first));
    ASSERT_TRUE(runLoopUntil([first] { return processGone(first); }, 10000));
    runLoopUntil([] { return false; }, 200);

    module = load();
    const long second = checkUntilTheToolRuns();
    ASSERT_GT(second, 0);
    // This time the tool is let finish: it extracted nothing, so the check fails.
    ASSERT_TRUE(runLoopUntil([this] { return !host.eventBus.events.empty(); }, 10000));
    EXPECT_EQ(host.eventSummary(), (Strings{"notify category=4 code=5", "component code=3"}));
    EXPECT_TRUE(processGone(second));
    unload(module);
}

// A check let go of an extraction (a new check replaced it while the tool ran, or the tool never
// started): the service is still withdrawn when the plug-in is unloaded.
TEST_F(PluginUnload, AfterAnOrphanedExtractionStillWithdrawsTheService) {
    {
        SCOPED_TRACE("replaced while the tool ran");
        void* module = load();
        const long replaced = checkUntilTheToolRuns();
        ASSERT_GT(replaced, 0);
        EXPECT_FALSE(registeredService(host)->checkForUpdates());
        EXPECT_TRUE(processEnded(replaced));  // killed when the new check let it go
        ASSERT_TRUE(runLoopUntil(
            [&] { return extractionPid(host) != replaced && toolStarted(extractionPid(host)); },
            10000));
        unload(module);
        ASSERT_TRUE(runLoopUntil(
            [&] { return processGone(replaced) && processGone(extractionPid(host)); }, 10000));
    }
    {
        SCOPED_TRACE("the tool never started");
        void* module = load();
        zko::UpdateServiceApi* service = registeredService(host);
        ASSERT_NE(service, nullptr);
        host.clearLog();
        EXPECT_FALSE(service->checkForUpdates());
        // The working directory goes away under the running download, and cannot be made again
        // for the extraction: a file stands where its parent was.
        const std::string parent = host.root + "/gone";
        ASSERT_TRUE(testhost::writeFile(parent, "not a directory"));
        host.fileService->working = parent + "/work";
        ASSERT_TRUE(runLoopUntil([this] { return !host.eventBus.events.empty(); }, 10000));
        EXPECT_EQ(extractionPid(host), 0);
        EXPECT_EQ(host.eventSummary(), (Strings{"notify category=4 code=5", "component code=3"}));
        unload(module);
    }
}

// The host unloads the plug-in while a download thread has been started but has not made its
// stream yet (a slow thread start, as under strace, or a download begun just before the run
// ended). The seam holds the thread at the moment before it takes the connection cache, and
// lets it go only once the unload is stopping it: by then the module's statics have gone. What
// the thread uses (its settings with the connection cache) must still be there, and it ends
// without reporting. Before, the stream copied the cache from a static that the unload had
// already destroyed (under AddressSanitizer: a use after free in the copy of its reference).
TEST_F(PluginUnload, WhileADownloadThreadIsAboutToTakeTheConnectionCache) {
    testhost::TempDir gates;
    ASSERT_EQ(::setenv("ZK_HOLD_AT", gates.path().c_str(), 1), 0);
    // The only server has no version list: a check fails at once.
    const std::string url = server.url("/missing/simpleversion.rar");
    host.netInfo->centers = {
        {wxString::FromUTF8(url), wxString::FromUTF8(server.url("/missing/registry.rar"))}};
    void* module = load();
    zko::UpdateServiceApi* service = registeredService(host);
    ASSERT_NE(service, nullptr);
    // A first check: its download made the module's connection cache, and let go of it.
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runLoopUntil([this] { return !host.eventBus.events.empty(); }, 10000));
    EXPECT_EQ(host.eventSummary(), (Strings{"notify category=4 code=5", "component code=3"}));

    // The next check's thread is held before it takes the cache.
    const std::string gate = gates.file("simpleversion.rar");
    ASSERT_TRUE(testhost::writeFile(gate, ""));
    host.eventBus.events.clear();
    host.clearLog();
    EXPECT_FALSE(service->checkForUpdates());
    ASSERT_TRUE(runLoopUntil([&] { return ::access((gate + ".held").c_str(), F_OK) == 0; }, 10000));

    // Let go of it while the unload stops it ("is killed" is logged as the thread is stopped).
    const std::string killed = "DownloadThread " + url + " is killed.";
    std::thread releaser([&] {
        for (int i = 0; i < 30 * 100 && !host.logged(killed); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::unlink(gate.c_str());
    });
    unload(module);
    releaser.join();
    ::unsetenv("ZK_HOLD_AT");
    EXPECT_TRUE(host.logged(killed));
    // Stopped by its owner: no outcome, no failure reported.
    EXPECT_TRUE(host.eventBus.events.empty());
    for (const std::string& m : host.logMessages())
        EXPECT_EQ(m.find("Cannot connect to "), std::string::npos) << m;
}

}  // namespace
