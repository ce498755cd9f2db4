/*
 * Exercises the reading of a center's registry on files written into temporary directories. Small
 * builders assemble artifact lists and component files as text; ArtifactCatalog reads one list by
 * itself, while RemoteComponentSet::loadRegistry reads a whole directory, joins the components'
 * references to the listed artifacts and resolves their urls against the server address. The tests
 * check what was kept, the cause noted for a component that lost something, and the log lines.
 * Files have to be on the disk before the loading, and a LogCapture has to exist before the call
 * whose lines it is to hold.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/artifact_catalog.h"
#include "metadata/entry_checks.h"
#include "metadata/remote_component_set.h"
#include "test_support.h"
#include "zko/strings.h"

using testing_support::LogCapture;
using testing_support::makeComponent;
using testing_support::TempDir;
using zko::Version;

namespace {

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The address the registry is said to come from. The two constants below are what "!server" and
// "!dir" in a url become: scheme, host and port alone, and the same with the path up to the last
// slash.
const wxString kServer = wxS("http://127.0.0.1:8080/center/registry.rar");
const std::string kServerAddress = "http://127.0.0.1:8080";
const std::string kServerDirectory = "http://127.0.0.1:8080/center";

// The values go into the text unescaped, so a location with a quote or a control character has to
// be handed in as an entity. An omitted url gives "!default", which loadRegistry turns into an
// address below the server's directory.
std::string artifactXml(const std::string& location, const std::string& url = "!default",
                        int revision = 1) {
    return "<Artifact Revision=\"" + std::to_string(revision) + "\" Location=\"" + location +
           "\" Url=\"" + url + "\"/>";
}

std::string artifactList(const std::string& directories) {
    return kHeader + "<ArtifactList>" + directories + "</ArtifactList>\n";
}

// The reader matches this exact spelling of the element; under another name it would count as
// unrelated and its artifacts would be ignored.
std::string directoryXml(const std::string& id, const std::string& artifacts) {
    return "<AritifactDirectory ID=\"" + id + "\">" + artifacts + "</AritifactDirectory>";
}

std::string componentXml(const std::string& id, const std::string& version,
                         const std::string& children = "", const std::string& attributes = "") {
    return kHeader + "<Component Type=\"Application\" ID=\"" + id + "\" Version=\"" + version +
           "\" Name=\"" + id + "\" " + attributes + ">" + children + "</Component>\n";
}

// Keeps the component's own order, so comparing the result checks the order as well as the
// contents. The entries are dereferenced without a check and must not be null.
std::vector<std::string> locations(const zko::Component& component) {
    std::vector<std::string> result;
    for (const auto& artifact : component.artifacts)
        result.push_back(artifact->location);
    return result;
}

// An index past the end throws from at(), which fails the test instead of reading beyond the list.
std::string url(const zko::Component& component, size_t index) {
    return zko::toAnsi(component.artifacts.at(index)->url);
}

// A delta patch is offered only by all six attributes, each well formed; anything else is no
// offer (the whole archive is fetched), and the artifact is read as always.
TEST(ArtifactCatalog, APatchIsOfferedOnlyByAllSixWellFormedAttributes) {
    // 64 hex digits are the 32 bytes of a SHA-256.
    const std::string hex(64, 'a');
    const std::string full = "PatchBase=\"3\" PatchBaseSHA256=\"" + hex +
                             "\" PatchUrl=\"bin/app.rar.from-3.zst\" PatchSize=\"120\" "
                             "PatchSHA256=\"" +
                             hex + "\" FileSHA256=\"" + std::string(64, 'b') + "\"";
    struct Case {
        const char* what;
        std::string attributes;
        bool offered;
    };
    // Cuts from the name through the closing quote and the space after it: for PatchBase="3" the
    // quotes are at 10 and 12, so 14 characters go. The search includes the =" so that PatchBase
    // does not match PatchBaseSHA256. FileSHA256 is last and has no space behind it; there the
    // count runs one past the end, which erase() cuts to what is left.
    auto without = [&](const std::string& name) {
        std::string a = full;
        const size_t at = a.find(name + "=\"");
        a.erase(at, a.find('"', a.find('"', at) + 1) + 2 - at);
        return a;
    };
    // Swaps only the text between the quotes: `at` is the first character after =", hence the + 2.
    // The name must be one of the six in `full`, since a failed search is not caught.
    auto with = [&](const std::string& name, const std::string& value) {
        std::string a = full;
        const size_t at = a.find(name + "=\"") + name.size() + 2;
        a.replace(at, a.find('"', at) - at, value);
        return a;
    };
    // The refused cases spoil one attribute of an otherwise complete offer, so a refusal can be
    // put down to that attribute alone.
    const Case cases[] = {
        {"all six", full, true},
        {"no FileSHA256", without("FileSHA256"), false},
        {"no PatchBase", without("PatchBase"), false},
        {"a base that is no number", with("PatchBase", "3x"), false},
        {"a size that is no number", with("PatchSize", "-1"), false},
        {"a digest of 63 digits", with("PatchSHA256", std::string(63, 'a')), false},
        {"a URL out of the center", with("PatchUrl", "../x.zst"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write(
            "x.artifactlist",
            artifactList(directoryXml(
                "d", "<Artifact Revision=\"4\" Location=\"bin/app\" " + c.attributes + "/>")));
        ArtifactCatalog catalog;
        ASSERT_TRUE(catalog.readArtifactList(zko::toUnicode(path)));
        // The artifact has to be there in the refused cases too: a bad offer costs the patch, not
        // the artifact.
        ASSERT_EQ(catalog.artifactsByLocation.count("bin/app"), 1u);
        EXPECT_EQ(catalog.patchesByLocation.count("bin/app"), c.offered ? 1u : 0u);
        if (c.offered) {
            // The base revision 3 lies below the artifact's own 4, and the url is still the
            // relative text from the file, not an address on the server.
            const PatchOffer& offer = catalog.patchesByLocation.at("bin/app");
            EXPECT_EQ(offer.baseRevision, 3);
            EXPECT_EQ(offer.url, "bin/app.rar.from-3.zst");
            EXPECT_EQ(offer.patch.size, 120);
            EXPECT_EQ(zktrust::toHex(offer.fileSha256), std::string(64, 'b'));
        }
    }
}

// One list holds the awkward shapes together: a foreign element and an Artifact without a Location
// inside d1, a directory without an ID, an unrelated parent, a location used again in d2, and a d3
// that occurs twice.
TEST(ArtifactCatalog, ReadsDirectoriesAndLocationsLaterEntriesReplaceEarlier) {
    TempDir dir;
    const std::string path = dir.write(
        "x.artifactlist",
        artifactList(directoryXml("d1", artifactXml("a/one") + "<Other Location=\"no\"/>" +
                                            artifactXml("a/two") + "<Artifact Revision=\"1\"/>") +
                     "<AritifactDirectory><Artifact Location=\"noid\"/></AritifactDirectory>" +
                     "<Unrelated ID=\"u\">" + artifactXml("unrelated") + "</Unrelated>" +
                     directoryXml("d2", artifactXml("a/one", "second", 7)) +
                     directoryXml("d3", artifactXml("lost")) + directoryXml("d3", "")));
    ArtifactCatalog catalog;
    catalog.readArtifactList(zko::toUnicode(path));

    // Three are d1, d2 and d3. The directory without an ID and the Unrelated element add no entry,
    // and the second d3 takes the place of the first.
    ASSERT_EQ(catalog.artifactsByDirectory.size(), 3u);
    const zko::ArtifactList& d1 = catalog.artifactsByDirectory.at("d1");
    ASSERT_EQ(d1.size(), 2u);
    EXPECT_EQ(d1[0]->location, "a/one");
    EXPECT_EQ(d1[1]->location, "a/two");
    EXPECT_EQ(catalog.artifactsByDirectory.at("d2").size(), 1u);
    EXPECT_TRUE(catalog.artifactsByDirectory.at("d3").empty());  // the later d3 replaced it

    // "lost" stays known by location although its directory list was replaced.
    ASSERT_EQ(catalog.artifactsByLocation.size(), 3u);
    // Revision 7 is from d2; the entry in d1 was written with the default of 1. The pointer
    // comparison below shows that the location map shares d2's object and holds no copy, while d1
    // still lists its own.
    EXPECT_EQ(catalog.artifactsByLocation.at("a/one")->revision, 7);
    EXPECT_EQ(catalog.artifactsByLocation.at("a/one").get(),
              catalog.artifactsByDirectory.at("d2")[0].get());
    EXPECT_TRUE(catalog.artifactsByLocation.count("lost"));
    // An artifact in a directory without an ID is not reachable by its location either, unlike
    // "lost", whose directory was valid when it was read.
    EXPECT_FALSE(catalog.artifactsByLocation.count("noid"));
    EXPECT_FALSE(catalog.artifactsByLocation.count("unrelated"));
}

TEST(ArtifactCatalog, UnloadableOrForeignFilesLeaveItEmpty) {
    // Well-formed and small, with 5000 levels below the root against a limit of 64, so only the
    // depth can be what refuses it.
    const std::string nested = [] {
        std::string s = kHeader + "<ArtifactList>";
        for (int i = 0; i < 5000; ++i)
            s += "<AritifactDirectory ID=\"d\">";
        for (int i = 0; i < 5000; ++i)
            s += "</AritifactDirectory>";
        return s + "</ArtifactList>";
    }();
    // Well-formed small elements far under the size limit: only the element limit refuses it.
    const std::string manyElements = [] {
        std::string s = kHeader + "<ArtifactList>";
        // An <n/> is 4 characters and the closing tag 15, so the 32 spare ones are enough and the
        // string does not grow again while it is filled.
        s.reserve(s.size() + 4 * kMaxCenterElements + 32);
        // As many children as the limit allows; the root element is the one that takes the total
        // over it.
        for (size_t i = 0; i < kMaxCenterElements; ++i)
            s += "<n/>";
        return s + "</ArtifactList>";
    }();
    // If the limits were changed so that this text came near the size limit, the size check could
    // refuse it first and the case would no longer test the element limit.
    static_assert(4 * kMaxCenterElements < kMaxArtifactListBytes / 2, "under the size limit");
    // cause: the line naming the limit the file broke, after its path; none for other faults.
    const struct {
        std::string content;
        std::string cause;
    } cases[] = {
        {"", ""},
        {kHeader + "<ArtifactList>" + directoryXml("d", artifactXml("x")), ""},  // truncated
        {kHeader + "<artifactlist>" + directoryXml("d", artifactXml("x")) + "</artifactlist>", ""},
        {kHeader + "<!DOCTYPE ArtifactList [<!ENTITY e \"" + std::string(1000, 'e') +
             "\">]><ArtifactList>" + directoryXml("&e;", artifactXml("x")) + "</ArtifactList>",
         ""},
        {nested, " is nested deeper than the limit of 64 elements"},
        {manyElements,
         " has more elements than the limit of " + std::to_string(kMaxCenterElements)},
        {artifactList(directoryXml(std::string(kMaxArtifactListBytes, 'd'), artifactXml("x"))),
         " is larger than the limit of " + std::to_string(kMaxArtifactListBytes) + " bytes"},
        // Complete directories and a hostile location before the fault: nothing is kept and
        // nothing is logged, as if the file had been loaded whole first.
        {kHeader + "<ArtifactList>" + directoryXml("d", artifactXml("x") + artifactXml("../up")) +
             "<AritifactDirectory ID=\"e\">",
         ""},
    };
    for (const auto& c : cases) {
        // Shortened because some of the contents are larger than the size limit and would flood a
        // failure message.
        SCOPED_TRACE(c.content.substr(0, 120));
        TempDir dir;
        LogCapture log;
        ArtifactCatalog catalog;
        const std::string path = dir.write("x.artifactlist", c.content);
        EXPECT_FALSE(catalog.readArtifactList(zko::toUnicode(path)));
        EXPECT_TRUE(catalog.artifactsByDirectory.empty());
        EXPECT_TRUE(catalog.artifactsByLocation.empty());
        // A limit that was broken gives one line, the path followed by the cause; any other fault
        // is silent at this level. The count after it covers the other levels as well.
        EXPECT_EQ(log.at(5), c.cause.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{path + c.cause});
        EXPECT_EQ(log.lines().size(), c.cause.empty() ? 0u : 1u);
    }
    // A path that does not exist ends like an unreadable file: false, and an empty catalog.
    ArtifactCatalog missing;
    EXPECT_FALSE(missing.readArtifactList(wxS("/nonexistent/x.artifactlist")));
    EXPECT_TRUE(missing.artifactsByLocation.empty());
}

// A registry directory with one artifact list.
class Registry : public ::testing::Test {
protected:
    // Runs before each test of the fixture, on a new directory. "main" sorts before "zz", which
    // the test with two lists relies on, and a test that writes main.artifactlist again replaces
    // this one.
    void SetUp() override {
        dir.write("main.artifactlist",
                  artifactList(directoryXml("base", artifactXml("pkg/core") +
                                                        artifactXml("pkg/shared", "!server/s")) +
                               directoryXml("extra", artifactXml("pkg/extra", "!dir/x.zip"))));
    }
    // Reads the directory as it is at the call, so the component files have to be written first.
    // The set is a new one, with nothing left from an earlier load.
    void load() {
        set = new RemoteComponentSet;
        set->loadRegistry(dir.path(), kServer);
    }

    TempDir dir;
    zko::ref_ptr<RemoteComponentSet> set;
};

TEST_F(Registry, LoadsComponentsWithTheirArtifactsAndLogs) {
    dir.write("core.component",
              componentXml("core", "1.2.0.0", "<ArtifactRef Location=\"pkg/core\"/>"));
    dir.write("tools.component", componentXml("tools", "2.0.0.0", "<DirectoryRef ID=\"base\"/>"));
    LogCapture log;
    load();
    EXPECT_EQ(set->kind, RemoteComponentSet::Kind::Registry);
    EXPECT_TRUE(set->versions.empty());
    ASSERT_EQ(set->components.size(), 2u);
    EXPECT_EQ(locations(*set->components.at("core")), std::vector<std::string>{"pkg/core"});
    // A DirectoryRef brings in the directory's artifacts in the order of the list.
    EXPECT_EQ(locations(*set->components.at("tools")),
              (std::vector<std::string>{"pkg/core", "pkg/shared"}));
    // One artifact object, shared through the catalog.
    EXPECT_EQ(set->components.at("core")->artifacts[0].get(),
              set->components.at("tools")->artifacts[0].get());

    // The order counts: first the attempt, then the components in the order of their file names,
    // core before tools. The texts are built from the loaded components, so they can be put
    // together only after load().
    const std::vector<std::string> expected5 = {
        "Try to open registry " + dir.path() + ", url = " + zko::toAnsi(kServer),
        "Found Remote component " + describeComponent(*set->components.at("core")),
        "Found Remote component " + describeComponent(*set->components.at("tools")),
    };
    EXPECT_EQ(log.at(5), expected5);
    EXPECT_TRUE(log.at(7).empty());
}

TEST_F(Registry, NewestComponentWinsWhateverTheFileOrder) {
    // Files are read in byte-wise name order; each pair is tried both ways round.
    const struct {
        const char* first;
        const char* second;
        const char* kept;  // the Name of the kept one
    } cases[] = {
        {"1.0.0.2", "1.0.0.10", "second"}, {"1.0.0.10", "1.0.0.2", "first"},
        {"-1.0.0.0", "0.0.0.0", "second"}, {"2.0.0.0", "1.99.99.99", "first"},
        {"1.0.0.0", "1.0.0.0", "first"},  // equal: the file read first stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        TempDir local;
        // The list may be empty but has to exist: without an artifact list the component files are
        // not read at all.
        local.write("r.artifactlist", artifactList(""));
        // The Name tells the two apart.
        local.write("a.component", kHeader + "<Component ID=\"same\" Version=\"" + c.first +
                                       "\" Name=\"first\"/>");
        local.write("b.component", kHeader + "<Component ID=\"same\" Version=\"" + c.second +
                                       "\" Name=\"second\"/>");
        LogCapture log;
        RemoteComponentSet remote;
        remote.loadRegistry(local.path(), kServer);
        ASSERT_EQ(remote.components.size(), 1u);
        EXPECT_EQ(zko::toAnsi(remote.components.at("same")->name), c.kept);
        // Only the first of an id is announced.
        EXPECT_EQ(log.starting("Found Remote component ").size(), 1u);
    }
}

TEST_F(Registry, AddRemoteComponentFiltersTypesAndKeepsTheNewest) {
    RemoteComponentSet remote;
    LogCapture log;
    remote.addRemoteComponent(makeComponent("beta", {9, 0, 0, 0}, zko::kReleaseBeta));
    remote.addRemoteComponent(makeComponent("other-os", {9, 0, 0, 0}, -1, 2));
    remote.addRemoteComponent(makeComponent("none", {9, 0, 0, 0}, 0, 0));
    remote.addRemoteComponent(nullptr);
    EXPECT_TRUE(remote.components.empty());
    EXPECT_TRUE(log.lines().empty());

    // Names its release type and platform outright, while `newer` and `older` leave both to
    // makeComponent's defaults. The local references keep the objects alive for the pointer
    // comparisons below.
    auto first = makeComponent("a", {1, 0, 0, 0}, zko::kReleaseStable, zko::kOSThisPlatform);
    auto newer = makeComponent("a", {1, 0, 1, 0});
    auto newerBeta = makeComponent("a", {5, 0, 0, 0}, zko::kReleaseBeta);
    auto older = makeComponent("a", {0, 9, 0, 0});
    remote.addRemoteComponent(first);
    remote.addRemoteComponent(newerBeta);  // rejected types never replace
    EXPECT_EQ(remote.findComponent("a"), first.get());
    remote.addRemoteComponent(newer);
    remote.addRemoteComponent(older);
    EXPECT_EQ(remote.findComponent("a"), newer.get());
    EXPECT_EQ(log.at(5),
              std::vector<std::string>{"Found Remote component " + describeComponent(*first)});
}

TEST_F(Registry, ComponentWithRejectedReleaseTypeIsNotKeptNorAnnounced) {
    dir.write("beta.component", componentXml("beta", "1.0", "", "ReleaseType=\"Beta\""));
    LogCapture log;
    load();
    // The artifact list was readable, yet with no component kept the set does not count as a
    // registry.
    EXPECT_EQ(set->kind, RemoteComponentSet::Kind::Nothing);
    EXPECT_TRUE(set->components.empty());
    EXPECT_TRUE(log.starting("Found Remote component ").empty());
}

TEST_F(Registry, OnlyTheFirstArtifactListIsRead) {
    // Defines the same directory id with another artifact, so reading this list too would show at
    // once: "base" would hold pkg/later.
    dir.write("zz.artifactlist", artifactList(directoryXml("base", artifactXml("pkg/later"))));
    dir.write("c.component", componentXml("c", "1", "<DirectoryRef ID=\"base\"/>"));
    load();
    ASSERT_EQ(set->kind, RemoteComponentSet::Kind::Registry);
    EXPECT_EQ(locations(*set->components.at("c")),
              (std::vector<std::string>{"pkg/core", "pkg/shared"}));
}

TEST(RegistryFiles, NoArtifactListMeansNothingIsRead) {
    TempDir dir;
    dir.write("c.component", componentXml("c", "1"));
    // Two near misses: an extension one letter too long, and below it a directory whose name ends
    // in the right extension. Neither may be taken for the artifact list.
    dir.write("wrong.artifactlists", artifactList(""));
    dir.write("sub.artifactlist/inner", "");  // a directory, not a file
    LogCapture log;
    RemoteComponentSet set;
    set.loadRegistry(dir.path(), kServer);
    EXPECT_EQ(set.kind, RemoteComponentSet::Kind::Nothing);
    EXPECT_TRUE(set.components.empty());
    EXPECT_EQ(log.at(5),
              (std::vector<std::string>{
                  "Try to open registry " + dir.path() + ", url = " + zko::toAnsi(kServer),
                  "Registry " + dir.path() + " has no artifact list"}));
    // Counts the lines of every level, so c.component, which is valid, is not mentioned either.
    EXPECT_EQ(log.lines().size(), 2u);

    RemoteComponentSet missing;
    // A directory that does not exist ends in the same state as one without a list.
    missing.loadRegistry(dir.file("nonexistent"), wxString());
    EXPECT_EQ(missing.kind, RemoteComponentSet::Kind::Nothing);
}

// A registry whose artifact list cannot be read names nothing to download: it is not used, and
// the log says why.
TEST(RegistryFiles, AnUnreadableArtifactListFailsTheRegistry) {
    const struct {
        const char* name;
        std::string content;
        std::string cause;  // the limit line, after the path
    } cases[] = {
        {"truncated", kHeader + "<ArtifactList><AritifactDirectory ID=\"d\">", ""},
        {"over the size limit",
         artifactList(directoryXml(std::string(kMaxArtifactListBytes, 'd'), artifactXml("x"))),
         " is larger than the limit of " + std::to_string(kMaxArtifactListBytes) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string list = dir.write("broken.artifactlist", c.content);
        // The component brings an artifact of its own, which would need no list, beside a
        // reference that does. It is dropped all the same, because the list fails the registry as
        // a whole.
        dir.write("c.component", componentXml("c", "1",
                                              artifactXml("inline/file", "!location") +
                                                  "<ArtifactRef Location=\"pkg/core\"/>"));
        LogCapture log;
        RemoteComponentSet set;
        set.loadRegistry(dir.path(), kServer);
        EXPECT_EQ(set.kind, RemoteComponentSet::Kind::Nothing);
        EXPECT_TRUE(set.components.empty());
        // The line about the broken limit stands between the attempt and the final verdict; a
        // truncated file has no such line, so two or three lines are expected.
        std::vector<std::string> expected{"Try to open registry " + dir.path() +
                                          ", url = " + zko::toAnsi(kServer)};
        if (!c.cause.empty())
            expected.push_back(list + c.cause);
        expected.push_back("Artifact list " + list + " cannot be read");
        EXPECT_EQ(log.at(5), expected);
        EXPECT_EQ(log.lines().size(), expected.size());
    }
}

TEST_F(Registry, InvalidComponentFilesAreSkippedWithAWarning) {
    // The order matters: the checks below take entry 6 as the file over the size limit and entry 7
    // as the one nested too deep. The truncated entry ends inside its start tag, since 39 of its
    // 70 characters are the header. The one with a DOCTYPE would get a usable ID if its entities
    // were expanded, so it must be refused for declaring them.
    const std::string invalid[] = {
        "",
        kHeader + "<Component ID=\"noversion\"/>",
        kHeader + "<Component Version=\"1.0\"/>",
        kHeader + "<Other ID=\"x\" Version=\"1\"/>",
        componentXml("truncated", "1").substr(0, 70),
        kHeader +
            "<!DOCTYPE Component [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
            "<Component ID=\"&b;\" Version=\"1\"/>",
        kHeader + "<Component ID=\"huge\" Version=\"1\" Name=\"" +
            std::string(kMaxComponentFileBytes, 'n') + "\"/>",
        kHeader + "<Component ID=\"deep\" Version=\"1\">" +
            [] {
                // The 10000 levels are properly closed, so the nesting limit and not a syntax
                // error refuses the file.
                std::string s;
                for (int i = 0; i < 10000; ++i)
                    s += "<x>";
                for (int i = 0; i < 10000; ++i)
                    s += "</x>";
                return s;
            }() +
            "</Component>",
    };
    std::vector<std::string> paths;
    // The single digit keeps the byte-wise order of the names equal to the index, and the warnings
    // are expected in that order. From eleven entries on, bad10 would sort before bad2.
    for (size_t i = 0; i < std::size(invalid); ++i)
        paths.push_back(dir.write("bad" + std::to_string(i) + ".component", invalid[i]));
    // Sorts after the bad files, so it also shows that the reading goes on past them.
    dir.write("good.component", componentXml("good", "1"));
    LogCapture log;
    load();
    EXPECT_EQ(set->kind, RemoteComponentSet::Kind::Registry);
    ASSERT_EQ(set->components.size(), 1u);
    EXPECT_TRUE(set->components.count("good"));
    std::vector<std::string> expected;
    for (const std::string& path : paths)
        expected.push_back("Warning!!! Component file " + path + " invalid.");
    // One warning for each refused file, whatever the fault; the two refused by a limit have a
    // line at level 5 besides.
    EXPECT_EQ(log.at(7), expected);
    // The files refused by a limit say which one.
    EXPECT_EQ(log.at(5),
              (std::vector<std::string>{
                  "Try to open registry " + dir.path() + ", url = " + zko::toAnsi(kServer),
                  paths[6] + " is larger than the limit of " +
                      std::to_string(kMaxComponentFileBytes) + " bytes",
                  paths[7] + " is nested deeper than the limit of 64 elements",
                  "Found Remote component " + describeComponent(*set->components.at("good"))}));
}

TEST_F(Registry, UrlPlaceholdersAreResolvedForTheServer) {
    const struct {
        // "!default" becomes the directory, the location and ".rar"; the others are replaced
        // wherever they stand, "!location" twice in one url if need be. "!dir" already includes
        // scheme and host, so "!server!dir" yields both texts in a row. A url without a
        // placeholder, or an empty one, stays as it is.
        std::string location;
        std::string url;
        std::string expected;
    } cases[] = {
        {"pkg/core", "!default", kServerDirectory + "/pkg/core.rar"},
        {"pkg/a", "http://mirror.invalid/fixed.rar", "http://mirror.invalid/fixed.rar"},
        {"pkg/b", "!server/files/!location", kServerAddress + "/files/pkg/b"},
        {"pkg/c", "!dir/!location.zip", kServerDirectory + "/pkg/c.zip"},
        {"pkg/d", "!server!dir", kServerAddress + kServerDirectory},
        {"pkg/e", "!location|!location", "pkg/e|pkg/e"},
        {"pkg/f", "", ""},
    };
    std::string artifacts;
    for (const auto& c : cases)
        artifacts += artifactXml(c.location, c.url);
    // Overwrites the fixture's list under the same name, so there is still only one list and no
    // question of which is read.
    dir.write("main.artifactlist", artifactList(directoryXml("all", artifacts)));
    dir.write("c.component", componentXml("c", "1", "<DirectoryRef ID=\"all\"/>"));
    load();
    ASSERT_EQ(set->kind, RemoteComponentSet::Kind::Registry);
    const zko::Component& c = *set->components.at("c");
    // The loop below pairs artifacts and cases by index, so it needs the same number on both
    // sides; the one DirectoryRef delivers them in the order of the cases.
    ASSERT_EQ(c.artifacts.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].url);
        EXPECT_EQ(c.artifacts[i]->location, cases[i].location);
        EXPECT_EQ(url(c, i), cases[i].expected);
    }
}

TEST_F(Registry, SharedArtifactsAreResolvedOnce) {
    dir.write("a.component", componentXml("a", "1", "<ArtifactRef Location=\"pkg/shared\"/>"));
    dir.write("b.component", componentXml("b", "1", "<ArtifactRef Location=\"pkg/shared\"/>"));
    // Only the beta component refers to pkg/extra; it is not kept.
    dir.write("c.component", componentXml("c", "1", "<ArtifactRef Location=\"pkg/extra\"/>",
                                          "ReleaseType=\"Beta\""));
    load();
    ASSERT_EQ(set->components.size(), 2u);
    // The list says "!server/s", and "!server" becomes the address without the path. As both
    // components hold the same object, the url resolved for one is the url the other sees.
    EXPECT_EQ(url(*set->components.at("a"), 0), kServerAddress + "/s");
    EXPECT_EQ(set->components.at("a")->artifacts[0].get(),
              set->components.at("b")->artifacts[0].get());
    EXPECT_EQ(set->findComponent("c"), nullptr);
}

TEST_F(Registry, ServerWithoutEntryGivesTheHostsTextsForAnEmptyUrl) {
    dir.write("c.component", componentXml("c", "1", "<ArtifactRef Location=\"pkg/core\"/>"));
    set = new RemoteComponentSet;
    set->loadRegistry(dir.path(), wxString());
    ASSERT_EQ(set->kind, RemoteComponentSet::Kind::Registry);
    // The expected address comes from the same host function, called with the empty text, so the
    // test does not depend on what that function answers; only the location and ".rar" are fixed.
    EXPECT_EQ(url(*set->components.at("c"), 0),
              zko::toAnsi(zko::getServerDirectoryWithHttp(wxString())) + "/pkg/core.rar");
}

TEST(RegistrySafety, HostileIdsAndLocationsAreSkippedAndTheRestLoads) {
    TempDir dir;
    // Absolute paths, drive letters, steps upwards with either slash, and characters that would
    // break a log line or a quoted name. Tab and newline are written as character references
    // because an XML parser turns the bare characters in an attribute into spaces.
    const std::string badLocations[] = {
        "/etc/passwd", "\\\\server\\share", "C:/Windows/x",   "c:evil",
        "../up",       "a/../../b",         "a\\..\\b",       "..",
        "quote\"d",    "tab&#9;x",          "line&#10;break",
    };
    std::string catalogArtifacts = artifactXml("ok/one");
    for (const std::string& location : badLocations) {
        // A bare quote would end the attribute and make the whole list malformed. The loop ends
        // because &quot; contains no quote itself.
        std::string escaped = location;
        size_t at;
        while ((at = escaped.find('"')) != std::string::npos)
            escaped.replace(at, 1, "&quot;");
        catalogArtifacts += artifactXml(escaped);
    }
    dir.write("r.artifactlist", artifactList(directoryXml("d", catalogArtifacts)));
    dir.write("good.component",
              componentXml("good", "1",
                           "<DirectoryRef ID=\"d\"/>" + artifactXml("../inline") +
                               artifactXml("ok/inline") + "<ArtifactRef Location=\"../up\"/>"));
    // An id has to serve as a single file name, so separators, the two dot names and line breaks
    // are refused. The carriage return is a character reference too, to survive the parsing.
    const std::string badIds[] = {"a/b", "a\\b", ".", "..", "x&#13;", "line&#10;break"};
    for (size_t i = 0; i < std::size(badIds); ++i)
        dir.write("bad" + std::to_string(i) + ".component", componentXml(badIds[i], "1"));

    LogCapture log;
    RemoteComponentSet set;
    set.loadRegistry(dir.path(), kServer);
    ASSERT_EQ(set.kind, RemoteComponentSet::Kind::Registry);
    ASSERT_EQ(set.components.size(), 1u);
    const zko::Component& good = *set.components.at("good");
    // The component's inline artifact comes before those of the directory, although the
    // DirectoryRef stands first in the file.
    EXPECT_EQ(locations(good), (std::vector<std::string>{"ok/inline", "ok/one"}));

    const std::vector<std::string> skippedArtifacts = log.starting("Skipped artifact ");
    // The 11 locations of the list and "../inline" make 12. The ArtifactRef to "../up" adds no
    // line: that location was already reported when the list was read.
    EXPECT_EQ(skippedArtifacts.size(), std::size(badLocations) + 1);  // + the inline one
    const std::vector<std::string> skippedComponents = log.starting("Skipped remote component ");
    EXPECT_EQ(skippedComponents.size(), std::size(badIds));
    EXPECT_NE(std::find(skippedArtifacts.begin(), skippedArtifacts.end(),
                        "Skipped artifact \"../inline\": " +
                            std::string(zko::relativePathProblem("../inline"))),
              skippedArtifacts.end());
    EXPECT_NE(
        std::find(skippedComponents.begin(), skippedComponents.end(),
                  "Skipped remote component \"a/b\": " + std::string(zko::fileNameProblem("a/b"))),
        skippedComponents.end());
    // An id or location with a line break is quoted in its message, and it must not reach the log
    // raw, where it could pass for a line of its own.
    for (const auto& line : log.lines()) {
        if (line.message.rfind("Skipped", 0) != 0)
            continue;
        EXPECT_EQ(line.level, 5) << line.message;
        EXPECT_EQ(line.message.find('\n'), std::string::npos);
        EXPECT_EQ(line.message.find('\x01'), std::string::npos);
    }
    EXPECT_TRUE(log.starting("Found Remote component Type = ").size() == 1);
    // Kept, but it cannot be installed whole.
    ASSERT_NE(set.incompleteCause("good"), nullptr);
    // The component also loses artifacts through the directory and the ArtifactRef, but one cause
    // is noted, and it names the inline element.
    EXPECT_EQ(*set.incompleteCause("good"), "its artifact \"../inline\" was refused (" +
                                                std::string(zko::relativePathProblem("../inline")) +
                                                ")");
}

TEST(RegistrySafety, AComponentMissingAnArtifactItNamesIsKeptAsIncomplete) {
    TempDir dir;
    // The refused artifact lies in "d" beside a good one, so a component can lose it through the
    // directory or by a direct reference. "whole" takes only ok/one out of that directory and is
    // not affected by its neighbour.
    dir.write("r.artifactlist",
              artifactList(directoryXml("d", artifactXml("ok/one") + artifactXml("../up")) +
                           directoryXml("clean", artifactXml("ok/two"))));
    dir.write("viadir.component", componentXml("viadir", "1", "<DirectoryRef ID=\"d\"/>"));
    dir.write("viaref.component", componentXml("viaref", "1", "<ArtifactRef Location=\"../up\"/>"));
    dir.write("unknown.component",
              componentXml("unknown", "1", "<ArtifactRef Location=\"ok/none\"/>"));
    dir.write("nodir.component", componentXml("nodir", "1", "<DirectoryRef ID=\"none\"/>"));
    dir.write("whole.component",
              componentXml("whole", "1",
                           "<DirectoryRef ID=\"clean\"/><ArtifactRef Location=\"ok/one\"/>"));
    LogCapture log;
    RemoteComponentSet set;
    set.loadRegistry(dir.path(), kServer);
    const std::string refused = "its artifact \"../up\" was refused (" +
                                std::string(zko::relativePathProblem("../up")) + ")";
    const std::map<std::string, std::string> expected{
        {"viadir", refused},
        {"viaref", refused},
        {"unknown", "its artifact \"ok/none\" is not in the artifact list"},
        {"nodir", "its artifact directory \"none\" is not in the artifact list"},
    };
    // Compares the whole map, so a component noted without need would fail the test just like a
    // missing one.
    EXPECT_EQ(set.incomplete, expected);
    EXPECT_EQ(set.incompleteCause("whole"), nullptr);
    // Being incomplete does not remove a component from the set; the cause is held beside it.
    EXPECT_NE(set.findComponent("viadir"), nullptr);
}

// Every artifact element that is dropped, in the artifact list or in the component's file, makes
// the component that loses it incomplete, with the element named; a component that loses nothing
// stays whole.
TEST(RegistrySafety, AComponentThatLosesAnArtifactElementIsIncompleteNamingIt) {
    struct Case {
        const char* name;
        std::string list;       // the artifact list's directories, one element a line
        std::string component;  // the component's children, one element a line
        std::string cause;      // {list} and {file} stand for the paths
    };
    const std::string d = directoryXml("d", "\n" + artifactXml("ok/one") + "\n");
    const Case cases[] = {
        {"an empty Location in the list",
         directoryXml("d", "\n" + artifactXml("ok/one") + "\n<Artifact Location=\"\"/>\n"),
         "<DirectoryRef ID=\"d\"/>",
         "its artifact directory \"d\" in {list} lost an element: the Artifact element at line 5 "
         "has no Location"},
        {"no Location in the list", directoryXml("d", "\n<Artifact Revision=\"2\"/>\n"),
         "<DirectoryRef ID=\"d\"/>",
         "its artifact directory \"d\" in {list} lost an element: the Artifact element at line 4 "
         "has no Location"},
        {"a directory replaced by one of the same id",
         d + "\n" + directoryXml("d", artifactXml("ok/two")), "<DirectoryRef ID=\"d\"/>",
         "its artifact directory \"d\" in {list} lost an element: the AritifactDirectory element "
         "at line 3 is replaced by the one of the same ID at line 6"},
        {"an empty Location given in full", d, "\n<Artifact Location=\"\" Url=\"!default\"/>",
         "its component file {file} lost an element: the Artifact element at line 3 has no "
         "Location"},
        {"an ArtifactRef without a Location", d, "<DirectoryRef ID=\"d\"/>\n<ArtifactRef/>",
         "its component file {file} lost an element: the ArtifactRef element at line 3 has no "
         "Location"},
        {"a DirectoryRef with an empty ID", d, "\n\n<DirectoryRef ID=\"\"/>",
         "its component file {file} lost an element: the DirectoryRef element at line 4 has no "
         "ID"},
        {"nothing lost", d, "<DirectoryRef ID=\"d\"/>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string list = dir.write("r.artifactlist", artifactList("\n" + c.list));
        const std::string file = dir.write("app.component", componentXml("app", "1", c.component));
        // One that takes nothing of what was lost stays whole.
        dir.write("other.component", componentXml("other", "1", artifactXml("ok/other")));
        LogCapture log;
        RemoteComponentSet set;
        set.loadRegistry(dir.path(), kServer);
        ASSERT_NE(set.findComponent("app"), nullptr) << "kept, but refused by the update";
        std::string cause = c.cause;
        // Puts in the paths, which are known only once the temporary directory exists. Only the
        // first occurrence is replaced, which is enough because no cause uses a placeholder twice.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{list}", list},
                                         std::pair<std::string, std::string>{"{file}", file}}) {
            const size_t at = cause.find(key);
            if (at != std::string::npos)
                cause.replace(at, key.size(), value);
        }
        const std::string* found = set.incompleteCause("app");
        // A component that lost nothing has a null cause, which is read here as the empty string
        // so that the last case fits the same comparison.
        EXPECT_EQ(found ? *found : std::string(), cause);
        EXPECT_EQ(set.incompleteCause("other"), nullptr);
        // The reading names what it skipped.
        EXPECT_EQ(log.starting("Skipped artifact element ").size(), cause.empty() ? 0u : 1u);
    }
}

}  // namespace
