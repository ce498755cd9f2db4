/*
 * Checks how a component's registry file is named and how it reaches the disk. The naming test
 * compares registryFileName with text assembled from id, type names and version. The writing tests
 * pass a component to writeRegistryFile, then judge the returned result, the directory's contents
 * and the level 5 log line, and read successful files back through zko::Component::fromXMLFile. A
 * call without a directory relies on the globally installed file service, so a test has to install
 * it before such a call and clear it before the fake goes out of scope.
 */
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "metadata/registry_file.h"
#include "test_support.h"
#include "zko/files.h"
#include "zko/strings.h"

using testing_support::FakeFileService;
using testing_support::LogCapture;
using testing_support::makeComponent;
using testing_support::TempDir;
using zko::Version;

namespace {

// Builds the form a type name takes inside a file name, by dropping spaces and lowering the rest
// byte by byte. The cast to unsigned char is needed because tolower is undefined for negative
// values, which bytes above 0x7f can be where char is signed.
std::string lowered(const wxString& name) {
    std::string text = zko::toAnsi(name);
    std::string result;
    for (char c : text) {
        if (c != ' ')
            result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return result;
}

TEST(RegistryFileName, IdTypesAndVersionWithoutSpacesInLowerCase) {
    const std::string os = lowered(zko::Component::getComponentOSTypeName(zko::kOSThisPlatform));
    const std::string release =
        lowered(zko::Component::getComponentReleaseTypeName(zko::kReleaseStable));
    // A type of -1 leaves its part out of the name, so "core" with only a release type gives core,
    // release, version. The OS part comes before the release part when both are set. Version parts
    // are printed as signed decimals, and an id made of spaces leaves an empty first part, so that
    // name starts with the dot.
    const struct {
        std::string id;
        int32_t osType, releaseType;
        Version version;
        std::string expected;
    } cases[] = {
        {"Foo Bar", -1, -1, {1, 2, 3, 4}, "foobar.1.2.3.4.component"},
        {"core", zko::kOSThisPlatform, -1, {1, 0, 0, 0}, "core." + os + ".1.0.0.0.component"},
        {"core", -1, zko::kReleaseStable, {1, 0, 0, 0}, "core." + release + ".1.0.0.0.component"},
        {"Core",
         zko::kOSThisPlatform,
         zko::kReleaseStable,
         {2, 0, 0, 10},
         "core." + os + "." + release + ".2.0.0.10.component"},
        {"neg", -1, -1, {-1, 0, 0, -2}, "neg.-1.0.0.-2.component"},
        // Only 0x20 is removed and only A to Z are lowered; other bytes pass unchanged.
        {"Tab\tX \xc3\x84pfel", -1, -1, {0, 0, 0, 0}, "tab\tx\xc3\x84pfel.0.0.0.0.component"},
        {"  ", -1, -1, {1, 0, 0, 0}, ".1.0.0.0.component"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The release type goes before the OS type here, the reverse of the struct's order. Both
        // are int32_t, so swapped arguments would still compile.
        auto component = makeComponent(c.id, c.version, c.releaseType, c.osType);
        EXPECT_EQ(registryFileName(*component), c.expected);
    }
}

zko::ref_ptr<zko::Component> sampleComponent() {
    auto component =
        makeComponent("Sample Core", {1, 4, 0, 2}, zko::kReleaseStable, zko::kOSThisPlatform);
    component->type = zko::kTypeApplication;
    // A non-ASCII letter and the XML special characters make the round trip depend on correct
    // encoding and escaping.
    component->name = wxString::FromUTF8("Sample \xc3\xa4 <core> & \"more\"");
    component->status = zko::kStatusNormal;
    component->entryFile = "bin/sample";
    // The two artifacts differ in each field set here except the url, whose ampersand must also
    // survive escaping.
    for (int i = 0; i < 2; ++i) {
        zko::ref_ptr<zko::Artifact> artifact(new zko::Artifact);
        artifact->revision = 3 + i;
        artifact->location = "bin/file" + std::to_string(i);
        artifact->directory = "components/" + std::to_string(i);
        artifact->url = wxS("http://127.0.0.1:1/center/bin/file.rar?a=1&b=2");
        artifact->rootFlag = i == 1;
        artifact->flags = i;
        component->artifacts.push_back(artifact);
    }
    return component;
}

TEST(WriteRegistryFile, RoundTripsThroughTheComponentReader) {
    TempDir dir;
    FakeFileService files;
    files.working = dir.path();
    testing_support::setFileService(&files);
    auto component = sampleComponent();

    LogCapture log;
    const RegistryFileResult result = writeRegistryFile(*component);
    // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
    // global pointer would then outlive the local fake.
    testing_support::setFileService(nullptr);

    ASSERT_TRUE(result.success);
    // No directory was passed, so the file lands in the service's working directory.
    EXPECT_EQ(result.path, zko::composeFullFileName(dir.path(), registryFileName(*component)));
    // An exact listing also proves that no temporary file stayed behind.
    EXPECT_EQ(dir.list(), std::vector<std::string>{registryFileName(*component)});
    // The log shows the id as given, with its capitals and space, while the path carries the
    // lowered name.
    EXPECT_EQ(log.at(5), std::vector<std::string>{"Finish write registry file Sample Core"
                                                  " filename = " +
                                                  result.path + ", result is 1"});

    zko::ref_ptr<zko::Component> read = zko::Component::fromXMLFile(result.path);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(*component));
}

TEST(WriteRegistryFile, ReplacesAnEarlierFileAndLeavesNoTemporaryBehind) {
    TempDir dir;
    auto component = sampleComponent();
    // The old file gets exactly the name the component maps to, so the write has to replace it.
    const std::string path = dir.write(registryFileName(*component), "old content");
    const RegistryFileResult result = writeRegistryFile(*component, dir.path());
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.path, path);
    EXPECT_EQ(dir.list(), std::vector<std::string>{registryFileName(*component)});
    zko::ref_ptr<zko::Component> read = zko::Component::fromXMLFile(path);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(*component));
}

TEST(WriteRegistryFile, FailuresAreResultsWithTheLogLine) {
    TempDir dir;
    auto component = makeComponent("core", {1, 0, 0, 0});
    {
        // The directory does not exist: the save fails.
        LogCapture log;
        const std::string missing = dir.file("missing");
        const RegistryFileResult result = writeRegistryFile(*component, missing);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(log.at(5), std::vector<std::string>{
                                 "Finish write registry file core filename = " +
                                 zko::composeFullFileName(missing, "core.1.0.0.0.component") +
                                 ", result is 0"});
        // The failed save must not create the directory as a side effect.
        EXPECT_FALSE(zko::fileExists(missing));
    }
    {
        // An id that would make the name leave the directory writes nothing.
        dir.write("sub/keep", "");
        auto escaping = makeComponent("sub/../../x", {1, 0, 0, 0});
        LogCapture log;
        const RegistryFileResult result = writeRegistryFile(*escaping, dir.path());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(dir.list(), std::vector<std::string>{"sub"});
        // The size is asserted first because indexing an empty vector is undefined.
        ASSERT_EQ(log.at(5).size(), 1u);
        EXPECT_NE(log.at(5)[0].find(", result is 0"), std::string::npos);
    }
    {
        // No root node: no file and no log line.
        struct NoNode : zko::Component {
            wxXmlNode* createXMLNode() const override { return nullptr; }
        };
        zko::ref_ptr<NoNode> noNode(new NoNode);
        noNode->id = "nonode";
        LogCapture log;
        const RegistryFileResult result = writeRegistryFile(*noNode, dir.path());
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(log.lines().empty());
        // The sub directory is left from the block above; nothing new may stand beside it.
        EXPECT_EQ(dir.list(), std::vector<std::string>{"sub"});
    }
    {
        // No "FileService": nothing is written.
        testing_support::setFileService(nullptr);
        // Without a directory argument the target has to come from the file service, so this call
        // has nowhere to write.
        const RegistryFileResult result = writeRegistryFile(*component);
        EXPECT_FALSE(result.success);
    }
}

}  // namespace
