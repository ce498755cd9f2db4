// Loads the real updateservice plug-in with the platform's loader into a process whose host is
// the recording test host, and unloads it again.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/update_service_api.h"
#include "testing/testhost/test_host.h"

namespace {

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

}  // namespace
