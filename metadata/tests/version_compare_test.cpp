/*
 * Checks how component versions are ordered and printed, and how a set of installed versions is
 * judged against a remote one. The tests climb from the operators of a single version to the
 * comparison of two version maps, then to the component sets whose answers rest on that
 * comparison. The log text counts as part of the result, because it names the difference that
 * decided the answer. A capture therefore has to exist before the call it observes, and the table
 * tests make a fresh one for each case so that its line count starts at zero.
 */
#include <climits>
#include <sstream>

#include <gtest/gtest.h>

#include "metadata/remote_component_set.h"
#include "metadata/version_compare.h"
#include "test_support.h"
#include "zko/log.h"
#include "zko/strings.h"

using testing_support::FakeComponentRegistry;
using testing_support::LogCapture;
using testing_support::makeComponent;
using zko::Version;

namespace {

std::string text(const Version& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// The two flags are never both true; both false means that a is the greater one.
struct OrderCase {
    Version a, b;
    bool less;  // a < b
    bool equal;
};

TEST(VersionOrder, ComparesTheFourNumbersAsSignedIntegersFirstNumberFirst) {
    const OrderCase cases[] = {
        {{1, 2, 0, 0}, {1, 10, 0, 0}, true, false},  // 2 < 10 as numbers, not as text
        {{2, 0, 0, 0}, {1, 9, 9, 9}, false, false},  // the first difference decides
        {{1, 0, 0, 2}, {1, 0, 0, 10}, true, false},
        {{-1, 0, 0, 0}, {0, 0, 0, 0}, true, false},  // signed
        {{0, 0, 0, -1}, {0, 0, 0, 0}, true, false},
        {{INT32_MIN, 0, 0, 0}, {INT32_MAX, 0, 0, 0}, true, false},
        {{1, 2, 3, 4}, {1, 2, 3, 4}, false, true},
        {{1, 2, 3, 5}, {1, 2, 3, 4}, false, false},
        {{0, 0, 1, 0}, {0, 0, 0, 99}, false, false},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(text(c.a) + " vs " + text(c.b));
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a >= c.b, !c.less);
        EXPECT_EQ(c.a <= c.b, c.less || c.equal);
        // The reverse direction agrees.
        EXPECT_EQ(c.b < c.a, !c.less && !c.equal);
        EXPECT_EQ(c.b <= c.a, !c.less);
    }
}

// The expected log lines further down spell versions in this form, so a change of the format
// breaks those tests as well.
TEST(VersionText, FourSignedDecimalsJoinedByDots) {
    EXPECT_EQ(text(Version(1, 0, 12, 3)), "1.0.12.3");
    EXPECT_EQ(text(Version(-1, 0, 0, -5)), "-1.0.0.-5");
    EXPECT_EQ(text(Version(INT32_MIN, INT32_MAX, 0, 7)), "-2147483648.2147483647.0.7");
}

TEST(ComponentText, DescriptionNamesEveryFieldInOrder) {
    zko::ref_ptr<zko::Component> c =
        makeComponent("core", Version(1, 2, 0, 0), zko::kReleaseStable, zko::kOSNotSet);
    c->type = zko::kTypeApplication;
    // The two bytes after "Core " are one non-ASCII letter in UTF-8. The expected text holds the
    // same two bytes, so the name must leave the wxString as UTF-8.
    c->name = wxString::FromUTF8("Core \xc3\xa4");
    c->status = zko::kStatusNormal;
    // The words for type, release type, OS type and status come from the component's own name
    // functions. The test thus fixes the labels, their order and the separators, not the wording
    // of those names.
    const std::string expected =
        "Type = " + zko::toAnsi(zko::Component::getComponentTypeName(zko::kTypeApplication)) +
        ", ComID = core, Version = 1.2.0.0, Name = Core \xc3\xa4, ReleaseType = " +
        zko::toAnsi(zko::Component::getComponentReleaseTypeName(zko::kReleaseStable)) +
        ", OSType = " + zko::toAnsi(zko::Component::getComponentOSTypeName(zko::kOSNotSet)) +
        ", Status = " + zko::toAnsi(zko::Component::getComponentStatusName(zko::kStatusNormal));
    std::ostringstream out;
    out << *c;
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(describeComponent(*c), expected);

    LogCapture log;
    // A level 5 line is recorded because the capture works at level 7. The component must read the
    // same here as when it is streamed.
    zko::logLine(5, "Found: ", *c);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message, "Found: " + expected);
}

struct MapCase {
    const char* name;
    VersionMap local, remote;
    bool upToDate;
    const char* line;  // the one level-7 line, or null for none
};

TEST(CompareVersionMaps, ReportsOnlyTheFirstDifference) {
    const MapCase cases[] = {
        {"both empty", {}, {}, true, nullptr},
        {"equal",
         {{"a", {1, 0, 0, 0}}, {"b", {2, 0, 0, 0}}},
         {{"a", {1, 0, 0, 0}}, {"b", {2, 0, 0, 0}}},
         true,
         nullptr},
        {"local newer", {{"a", {2, 0, 0, 0}}}, {{"a", {1, 9, 9, 9}}}, true, nullptr},
        {"local lower, numbers not text",
         {{"a", {1, 2, 0, 0}}},
         {{"a", {1, 10, 0, 0}}},
         false,
         "Local version is 1.2.0.0, but remote is 1.10.0.0"},
        {"sizes differ",
         {{"a", {}}, {"b", {}}, {"c", {}}},
         {{"a", {}}, {"b", {}}},
         false,
         "Local size of components is 3, but remote is 2"},
        {"local empty", {}, {{"a", {}}}, false, "Local size of components is 0, but remote is 1"},
        {"ids differ",
         {{"a", {}}, {"c", {}}},
         {{"a", {}}, {"b", {}}},
         false,
         "Local id is c, but remote is b"},
        {"first of two differences",
         {{"a", {1, 0, 0, 0}}, {"b", {1, 0, 0, 0}}},
         {{"a", {1, 0, 0, 1}}, {"c", {1, 0, 0, 0}}},
         false,
         "Local version is 1.0.0.0, but remote is 1.0.0.1"},
        {"newer first entry does not hide a later lower one",
         {{"a", {9, 0, 0, 0}}, {"b", {1, 0, 0, 0}}},
         {{"a", {1, 0, 0, 0}}, {"b", {2, 0, 0, 0}}},
         false,
         "Local version is 1.0.0.0, but remote is 2.0.0.0"},
        {"signed numbers",
         {{"a", {-1, 0, 0, 0}}},
         {{"a", {0, 0, 0, 0}}},
         false,
         "Local version is -1.0.0.0, but remote is 0.0.0.0"},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(compareVersionMaps(c.local, c.remote), c.upToDate);
        if (c.line) {
            // The assertion leaves the test when the count is wrong, so the indexing below never
            // reaches into an empty list.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, 7);
            EXPECT_EQ(log.lines()[0].message, c.line);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(CompareVersionMaps, DifferencesAreNotLoggedAboveTheLogLevel) {
    LogCapture log;
    // Must follow the capture, whose construction sets the level to 7. The capture's end restores
    // the default, so later tests do not inherit the 6.
    zko::g_level = 6;
    EXPECT_FALSE(compareVersionMaps({{"a", {}}}, {}));
    EXPECT_TRUE(log.lines().empty());
}

TEST(CollectVersions, LaterComponentOfTheSameIdWins) {
    VersionMap map{{"z", {9, 9, 9, 9}}};
    collectVersions(map, {makeComponent("b", {1, 0, 0, 0}), makeComponent("a", {3, 0, 0, 0}),
                          makeComponent("b", {0, 5, 0, 0})});
    const VersionMap expected{{"a", {3, 0, 0, 0}}, {"b", {0, 5, 0, 0}}, {"z", {9, 9, 9, 9}}};
    EXPECT_EQ(map, expected);
}

struct AvailableCase {
    const char* name;
    zko::ComponentList installed;
    VersionMap remote;
    bool available;
    const char* line;
};

TEST(IsUpdateAvailable, ComparesTheInstalledComponentsWithTheRemoteVersions) {
    const AvailableCase cases[] = {
        {"up to date",
         {makeComponent("a", {1, 0, 0, 0}), makeComponent("b", {2, 0, 0, 0})},
         {{"a", {1, 0, 0, 0}}, {"b", {2, 0, 0, 0}}},
         false,
         nullptr},
        {"installed newer",
         {makeComponent("a", {2, 0, 0, 0})},
         {{"a", {1, 9, 9, 9}}},
         false,
         nullptr},
        {"remote newer",
         {makeComponent("a", {1, 2, 0, 0})},
         {{"a", {1, 10, 0, 0}}},
         true,
         "Local version is 1.2.0.0, but remote is 1.10.0.0"},
        {"three installed, two remote",
         {makeComponent("a", {}), makeComponent("b", {}), makeComponent("c", {})},
         {{"a", {}}, {"b", {}}},
         true,
         "Local size of components is 3, but remote is 2"},
        {"duplicate installed id: the later one counts",
         {makeComponent("a", {1, 0, 0, 0}), makeComponent("a", {3, 0, 0, 0})},
         {{"a", {2, 0, 0, 0}}},
         false,
         nullptr},
        {"duplicate installed id, later one lower",
         {makeComponent("a", {3, 0, 0, 0}), makeComponent("a", {1, 0, 0, 0})},
         {{"a", {2, 0, 0, 0}}},
         true,
         "Local version is 1.0.0.0, but remote is 2.0.0.0"},
        {"nothing installed",
         {},
         {{"a", {}}},
         true,
         "Local size of components is 0, but remote is 1"},
    };
    for (const AvailableCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeComponentRegistry registry;
        registry.installed = c.installed;
        RemoteComponentSet set;
        set.versions = c.remote;
        set.kind = RemoteComponentSet::Kind::VersionList;
        LogCapture log;
        EXPECT_EQ(set.isUpdateAvailable(&registry), c.available);
        ASSERT_EQ(registry.calls.size(), 1u);
        // The registry is asked exactly once, with an empty name and mode 2.
        EXPECT_EQ(registry.calls[0], std::make_pair(std::string(), 2));
        ASSERT_EQ(log.lines().size(), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(log.lines()[0].message, c.line);
        }
    }
}

// With no registry the local side is empty: one remote entry makes the sizes 0 and 1, hence an
// update, while two empty sides are equal.
TEST(IsUpdateAvailable, NoRegistryCountsAsNothingInstalled) {
    RemoteComponentSet set;
    set.versions = {{"a", {}}};
    EXPECT_TRUE(set.isUpdateAvailable(nullptr));
    set.versions.clear();
    EXPECT_FALSE(set.isUpdateAvailable(nullptr));
}

TEST(IsNewerThan, UsesThePreviousVersionsOrThePreviousComponents) {
    zko::ref_ptr<RemoteComponentSet> fresh(new RemoteComponentSet);
    fresh->versions = {{"a", {1, 1, 0, 0}}, {"b", {1, 0, 0, 0}}};
    fresh->kind = RemoteComponentSet::Kind::VersionList;

    RemoteComponentSet fromList;
    fromList.kind = RemoteComponentSet::Kind::VersionList;
    fromList.versions = {{"a", {1, 1, 0, 0}}, {"b", {1, 0, 0, 0}}};
    EXPECT_FALSE(fresh->isNewerThan(fromList));
    fromList.versions["a"] = Version(1, 0, 0, 0);
    {
        LogCapture log;
        EXPECT_TRUE(fresh->isNewerThan(fromList));
        ASSERT_EQ(log.lines().size(), 1u);
        // The previous set takes the local side of the message and the fresh one the remote side.
        EXPECT_EQ(log.lines()[0].message, "Local version is 1.0.0.0, but remote is 1.1.0.0");
    }

    // A previous set read from the registry is compared through its components; its versions
    // field is not looked at.
    RemoteComponentSet fromRegistry;
    fromRegistry.kind = RemoteComponentSet::Kind::Registry;
    // One unrelated entry against two fresh ones would answer true, so the false below shows that
    // the components were used instead.
    fromRegistry.versions = {{"unrelated", {}}};
    fromRegistry.components["a"] = makeComponent("a", {1, 1, 0, 0});
    fromRegistry.components["b"] = makeComponent("b", {1, 0, 0, 0});
    EXPECT_FALSE(fresh->isNewerThan(fromRegistry));
    fromRegistry.components.erase("b");
    {
        LogCapture log;
        EXPECT_TRUE(fresh->isNewerThan(fromRegistry));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].message, "Local size of components is 1, but remote is 2");
    }
}

// An empty name selects everything, in id order whatever the order of insertion; any other name
// must match an id exactly, including case. What comes back is the stored object itself, not a
// copy, and an unknown id gives an empty list or null.
TEST(ComponentLookup, GetComponentsAndFindComponent) {
    RemoteComponentSet set;
    for (const char* id : {"b", "a", "c"})
        set.components[id] = makeComponent(id, {});

    const zko::ComponentList all = set.getComponents("");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->id, "a");
    EXPECT_EQ(all[1]->id, "b");
    EXPECT_EQ(all[2]->id, "c");

    const zko::ComponentList one = set.getComponents("b");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].get(), set.components["b"].get());
    EXPECT_TRUE(set.getComponents("x").empty());
    EXPECT_TRUE(set.getComponents("B").empty());

    EXPECT_EQ(set.findComponent("c"), set.components["c"].get());
    EXPECT_EQ(set.findComponent("x"), nullptr);
    // The set keeps the reference: findComponent takes none.
    const int32_t before = set.components["a"]->referenceCount();
    zko::Component* found = set.findComponent("a");
    EXPECT_EQ(found->referenceCount(), before);
}

}  // namespace
