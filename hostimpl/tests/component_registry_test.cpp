// The reference host's component registry: its look-ups by id and by location, which are
// answered from an index made at the first look-up after a change of the list.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hostimpl/host_environment.h"

#ifdef _WIN32
#include "platform/posix_windows.h"
#endif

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

// A registry directory of many files is read on several threads: the list is the files' in
// name order all the same, each component the one of its file, and the rejected files are named
// in that order too.
TEST(ComponentRegistry, ADirectoryOfManyFilesLoadsInFileOrder) {
    char pattern[] = "/tmp/zk-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = pattern;
    std::vector<std::string> ids, broken;
    for (int i = 0; i < 3000; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "c%04d", i);
        const std::string path = (directory / (std::string(id) + ".component")).string();
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        if (i % 97 == 5) {
            std::fputs("<Component ID=\"broken\"", file);  // not well-formed
            broken.push_back(path);
        } else {
            std::fprintf(file, "<Component ID=\"%s\" Version=\"1.0.%d.%d\"/>\n", id, i / 100,
                         i % 100);
            ids.push_back(id);
        }
        std::fclose(file);
    }
    hostimpl::ComponentRegistryImpl registry;
    std::vector<std::string> rejected;
    EXPECT_EQ(registry.loadDirectory(directory.string(), &rejected), broken.size());
    EXPECT_EQ(rejected, broken);
    ASSERT_EQ(registry.components().size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const zko::Component& c = *registry.components()[i];
        ASSERT_EQ(c.id, ids[i]);
        const int n = std::stoi(ids[i].substr(1));
        EXPECT_EQ(c.version, zko::Version(1, 0, n / 100, n % 100)) << c.id;
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
