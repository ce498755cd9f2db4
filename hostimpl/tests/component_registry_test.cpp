// The reference host's component registry: its look-ups by id and by location, which are
// answered from an index made at the first look-up after a change of the list.

#include <gtest/gtest.h>

#include <string>

#include "hostimpl/host_environment.h"

namespace {

zko::Component* component(const std::string& id, zko::Version version,
                          const std::string& location = std::string(), int revision = 0) {
    auto* c = new zko::Component;
    c->id = id;
    c->version = version;
    if (!location.empty()) {
        zko::ref_ptr<zko::Artifact> a(new zko::Artifact);
        a->location = location;
        a->revision = revision;
        c->artifacts.push_back(a);
    }
    return c;
}

TEST(ComponentRegistry, LookUpsSeeEveryChangeOfTheList) {
    hostimpl::ComponentRegistryImpl registry;
    EXPECT_EQ(registry.getComponent("a"), nullptr);
    EXPECT_EQ(registry.getArtifact("bin/a"), nullptr);

    // Added after a look-up: found by id and by location.
    zko::Component* a = component("a", {1, 0, 0, 0}, "bin/a", 1);
    registry.add(a);
    EXPECT_EQ(registry.getComponent("a"), a);
    ASSERT_NE(registry.getArtifact("bin/a"), nullptr);
    EXPECT_EQ(registry.getArtifact("bin/a")->revision, 1);

    zko::Component* b = component("b", {1, 0, 0, 0}, "bin/b", 1);
    registry.add(b);
    EXPECT_EQ(registry.getComponent("b"), b);
    EXPECT_EQ(registry.listComponents("b", 0).size(), 1u);

    registry.clear();
    EXPECT_EQ(registry.getComponent("a"), nullptr);
    EXPECT_EQ(registry.getArtifact("bin/b"), nullptr);
    EXPECT_TRUE(registry.listComponents("a", 0).empty());
}

TEST(ComponentRegistry, OfSeveralOfOneIdOrLocationTheHighestCounts) {
    hostimpl::ComponentRegistryImpl registry;
    zko::Component* newer = component("a", {1, 2, 0, 0}, "share/a.txt", 3);
    zko::Component* older = component("a", {1, 1, 9, 9}, "share/a.txt", 2);
    registry.add(newer);
    registry.add(older);
    EXPECT_EQ(registry.getComponent("a"), newer);
    EXPECT_EQ(registry.getArtifact("share/a.txt")->revision, 3);
    EXPECT_EQ(registry.listComponents("a", 0).size(), 2u);

    // Of equal versions, the one listed last.
    zko::Component* same = component("a", {1, 2, 0, 0});
    registry.add(same);
    EXPECT_EQ(registry.getComponent("a"), same);
}

}  // namespace
