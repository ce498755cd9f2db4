// The publisher, run as the command its users run, on the example source trees and on broken
// copies of them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "publisher.h"
#include "tool_test_support.h"
#include "trust/sha256.h"
#include "zko/component.h"

namespace {

using zktest::lines;
using zktest::runProcess;
using zktest::TempDir;

// ZK_SOURCE_DIR has to be a string literal, since the compiler joins it to the text after it. The
// final slash lets a test append just "v1" or "v2".
const std::string kExamples = ZK_SOURCE_DIR "/examples/center/";
// Written without a final slash: the expected URLs are formed as kUrl + "/registry.rar" and the
// like.
const std::string kUrl = "http://127.0.0.1:8080/center";

// Builds a full command line, program path first, so a caller can run it as it is or append it to
// a wrapper such as strace or sh. The --file option supplies the artifact at location "unrar" from
// the unrar binary under test, because that file is not among the files/ of the example trees.
// Source and output come last, as positional arguments.
std::vector<std::string> publishArgs(const std::string& source, const std::string& out) {
    return {zktest::zkpublishPath(),        "--url", kUrl, "--file",
            "unrar=" + zktest::unrarPath(), source,  out};
}

// Paths of the files below `root`.
std::set<std::string> filesBelow(const std::string& root) {
    // Directories are left out, so comparing two of these sets compares file paths alone. An
    // unexpected empty directory would not show here.
    std::set<std::string> files;
    for (const auto& [path, node] : zktest::readTree(root))
        if (node.type == 'f')
            files.insert(path);
    return files;
}

// `to` must not exist yet: cp would otherwise put the copy inside it, under the last name of
// `from`. The -a option keeps modes and file times. A failed ASSERT returns from this function
// only, so the calling test carries on after the failure is recorded.
void copyTree(const std::string& from, const std::string& to) {
    ASSERT_EQ(runProcess({"/bin/cp", "-a", from, to}).exitCode, 0);
}

// The names in a directory, without what is below them.
std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    // The listed paths are relative to `directory`, so one with a slash in it lies deeper and is
    // skipped. Hidden names are kept, which is how the tests notice leftovers beside a center.
    for (const std::string& path : zktest::listTree(directory))
        if (path.find('/') == std::string::npos)
            names.push_back(path);
    return names;
}

// The environment of a zkpublish run under strace: LeakSanitizer cannot run under ptrace, so a
// sanitizer build's zkpublish leaves it out there.
std::vector<std::string> tracedEnvironment() {
    // Options already set are kept in front, separated by a colon: "verbosity=1" becomes
    // "LSAN_OPTIONS=verbosity=1:detect_leaks=0". With the variable unset the result is
    // "LSAN_OPTIONS=detect_leaks=0".
    const char* lsan = std::getenv("LSAN_OPTIONS");
    return {std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : std::string()) +
            "detect_leaks=0"};
}

// The parameter is the name of a directory below kExamples.
class ExampleCenter : public testing::TestWithParam<const char*> {};

// Publishes one example, compares the set of files written, then unpacks each archive with unrar
// and with bsdtar. Both must give the same tree, and that tree must match the source file or, for
// the registry, the source descriptions.
TEST_P(ExampleCenter, PublishesWhatBothExtractorsUnpackToTheSource) {
    const std::string source = kExamples + GetParam();
    TempDir tmp;
    const auto r = runProcess(publishArgs(source, tmp / "out"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("simpleVersionUrl: " + kUrl + "/simpleversion.rar\n"), std::string::npos);
    EXPECT_NE(r.out.find("registryUrl: " + kUrl + "/registry.rar\n"), std::string::npos);

    // "!default": every artifact at <location>.rar, next to the two center archives and the
    // record of the publication.
    std::set<std::string> expected = {"simpleversion.rar", "registry.rar", "unrar.rar",
                                      "zkpublish.manifest"};
    // The location is the path below files/, so files/bin/zkapp must be published as
    // bin/zkapp.rar.
    for (const std::string& path : filesBelow(source + "/files"))
        expected.insert(path + ".rar");
    ASSERT_EQ(filesBelow(tmp / "out"), expected);
    // The record is part of the output but is no archive, so it has to leave the set before the
    // loop hands the names to the extractors.
    expected.erase("zkpublish.manifest");

    for (const std::string& archive : expected) {
        SCOPED_TRACE(archive);
        // Each archive gets a directory of its own, named after it, so entries from different
        // archives cannot mix. The registry checks after the loop rely on this and read from
        // unrar/registry.rar.
        const std::string ours = tmp / ("unrar/" + archive), theirs = tmp / ("bsdtar/" + archive);
        const auto u = runProcess({zktest::unrarPath(), "x", tmp / ("out/" + archive), ours});
        ASSERT_EQ(u.exitCode, 0) << u.err;
        // bsdtar changes into the -C directory before it extracts and fails if it is absent. The
        // unrar run above is given a target that nobody made beforehand.
        zktest::makeDirectories(theirs);
        const auto b =
            runProcess({zktest::bsdtarPath(), "-x", "-f", tmp / ("out/" + archive), "-C", theirs});
        ASSERT_EQ(b.exitCode, 0) << b.err;
        const auto tree = zktest::readTree(ours);
        EXPECT_EQ(tree, zktest::readTree(theirs));
        if (archive == "simpleversion.rar" || archive == "registry.rar")
            continue;
        // An artifact archive holds one entry: the file under the last part of its location.
        const std::string location = archive.substr(0, archive.size() - 4);
        // For "bin/zkapp" this gives "zkapp". For "unrar" there is no slash: rfind returns npos,
        // adding 1 wraps to 0, and the whole location is taken.
        const std::string file = location.substr(location.rfind('/') + 1);
        // The unrar artifact came in through --file, so its original is the binary itself and not
        // a file of the source tree.
        const std::string original =
            location == "unrar" ? zktest::unrarPath() : source + "/files/" + location;
        ASSERT_EQ(tree.size(), 1u);
        ASSERT_EQ(tree.count(file), 1u);
        EXPECT_EQ(tree.at(file).content, zktest::readFile(original));
        struct stat st {};
        ASSERT_EQ(::stat(original.c_str(), &st), 0);
        // The owner's execute bit is what is compared; the other mode bits of the original play no
        // part.
        EXPECT_EQ(tree.at(file).executable, (st.st_mode & S_IXUSR) != 0);
    }

    // The registry holds the artifact list and each component as described.
    const std::string registry = tmp / "unrar/registry.rar/registry";
    std::set<std::string> registryFiles = {"artifacts.artifactlist"};
    for (const std::string& path : filesBelow(source + "/registry")) {
        // The suffix ".component" has 10 characters. The length is tested first because size() is
        // unsigned: for a shorter name size() - 10 would wrap to a huge position and compare would
        // throw.
        if (path.size() < 10 || path.compare(path.size() - 10, 10, ".component") != 0)
            continue;
        const auto described = zko::Component::fromXMLFile(source + "/registry/" + path);
        ASSERT_TRUE(described);
        // A published description is named after its ID and not after its source file, so it is
        // looked up by `described->id`.
        const auto published =
            zko::Component::fromXMLFile(registry + "/" + described->id + ".component");
        ASSERT_TRUE(published) << described->id;
        // The parsed components are compared and not the bytes of the two files.
        EXPECT_TRUE(published->equals(*described)) << described->id;
        registryFiles.insert(described->id + ".component");
    }
    // Comparing the whole set also catches files that should not be in the registry, such as a
    // stray copy under the source file's name.
    EXPECT_EQ(filesBelow(registry), registryFiles);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleCenter, testing::Values("v1", "v2"));

TEST(Publisher, VersionListOfTheNewerExample) {
    TempDir tmp;
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v2", tmp / "out")).exitCode, 0);
    ASSERT_EQ(
        runProcess({zktest::unrarPath(), "x", tmp / "out/simpleversion.rar", tmp / "x"}).exitCode,
        0);
    // The whole text is compared, so indentation, attribute order and the last newline count as
    // well. The components stand in the order of their IDs, and ReleaseType appears on just one of
    // them.
    EXPECT_EQ(zktest::readFile(tmp / "x/simpleversion"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Components>\n"
              " <Component ID=\"docs\" Version=\"1.0.1.0\"/>\n"
              " <Component ID=\"utility\" Version=\"1.0.0.0\"/>\n"
              " <Component ID=\"zkapp\" Version=\"1.1.0.0\" ReleaseType=\"Release\"/>\n"
              "</Components>\n");
}

// Checks two things: the output depends on neither the time of the run nor the file times of the
// source, and publishing over another center leaves nothing of it behind.
TEST(Publisher, SameInputGivesSameBytesAndReplacesAnEarlierCenter) {
    TempDir tmp;
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v2", tmp / "a")).exitCode, 0);
    ::sleep(1);  // any clock in the output would show now
    // The copy keeps the original file times, so the utimes call below gives bin/zkapp a time that
    // differs from the one used for the first publication.
    copyTree(kExamples + "v2", tmp / "src");
    ::utimes((tmp / "src/files/bin/zkapp").c_str(), nullptr);  // a newer source file time
    ASSERT_EQ(runProcess(publishArgs(tmp / "src", tmp / "b")).exitCode, 0);
    // One tree came from the examples and the other from a copy under another path, so a source
    // path written into the output would show here too.
    EXPECT_EQ(zktest::readTree(tmp / "a"), zktest::readTree(tmp / "b"));

    // Publishing v1 over the v2 center replaces it as a whole.
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v1", tmp / "b")).exitCode, 0);
    // Without this file gone, an artifact of the newer center would have outlived its replacement.
    EXPECT_FALSE(zktest::exists(tmp / "b/share/zkapp/changes.txt.rar"));
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v1", tmp / "c")).exitCode, 0);
    // "b" was published over a v2 center and "c" into a new directory. If they are equal, nothing
    // in the result, the record included, depends on what was there before.
    EXPECT_EQ(zktest::readTree(tmp / "b"), zktest::readTree(tmp / "c"));
    // No temporary directory is left next to the outputs.
    for (const std::string& path : zktest::listTree(tmp.path()))
        EXPECT_NE(path[0], '.') << path;
}

// One way to break a source tree, with the complete error output it must lead to. The label also
// becomes the last part of the test's name, so it may hold only letters, digits and underscores
// and must be unique in the suite.
struct InvalidCase {
    std::string label;
    // Gets the path of a private copy of v1, so it may change or delete whatever it likes there.
    std::function<void(const std::string& src)> breakIt;
    // The lines are compared in order and in full, and their count goes into the closing line. A
    // case that causes one more problem than listed fails.
    std::vector<std::string> problems;  // expected lines; "{src}" is the source tree
    // Inserted ahead of the source and output arguments. No --url is passed by default here, so a
    // case that needs the center's URL gives it itself.
    std::vector<std::string> extraArgs = {};
};

// GoogleTest finds this through the argument's namespace when it prints the parameter. Without it
// a failure would show the raw bytes of the struct.
void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << c.label;
}

// Replaces the first occurrence of `from` and no other. The ASSERT guards against an example file
// that has changed: without it the text would go unreplaced and the case would run on an unbroken
// tree.
void edit(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = zktest::readFile(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path << ": " << from;
    text.replace(at, from.size(), to);
    zktest::writeFile(path, text);
}

// A plain char array, so it has to be joined to a std::string; two literals or arrays cannot be
// added with +.
const char kList[] = "/registry/artifacts.artifactlist";

class InvalidSource : public testing::TestWithParam<InvalidCase> {};

// Breaks a copy of v1 and tries to publish it over a finished v2 center. The run must exit with 1,
// print exactly the expected lines, and leave the center and its surroundings unchanged.
TEST_P(InvalidSource, IsReportedAndNothingIsWritten) {
    const InvalidCase& c = GetParam();
    TempDir tmp;
    const std::string src = tmp / "src";
    copyTree(kExamples + "v1", src);
    c.breakIt(src);
    // An earlier center in the output stays as it is.
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v2", tmp / "out")).exitCode, 0);
    // Taken after the good publication and before the failing one, as the reference for the
    // comparison at the end.
    const auto before = zktest::readTree(tmp / "out");

    // publishArgs is not used here because it adds --url, and some cases test what happens without
    // that option.
    std::vector<std::string> args = {zktest::zkpublishPath(), "--file",
                                     "unrar=" + zktest::unrarPath()};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    args.insert(args.end(), {src, tmp / "out"});
    const auto r = runProcess(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::vector<std::string> expected;
    // Taken by value, because the placeholders are replaced in place and the test parameter is
    // const.
    for (std::string p : c.problems) {
        // Replaces one "{src}" per round until none is left. DuplicateId needs this, having two in
        // one line. The loop ends because the path put in does not itself contain "{src}".
        for (size_t at; (at = p.find("{src}")) != std::string::npos;)
            p.replace(at, 5, src);
        expected.push_back(p);
    }
    // The count comes from the same list as the lines, for example "zkpublish: 2 problem(s);
    // nothing written" for a case with two problems.
    expected.push_back("zkpublish: " + std::to_string(c.problems.size()) +
                       " problem(s); nothing written");
    EXPECT_EQ(lines(r.err), expected);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(zktest::readTree(tmp / "out"), before);
    for (const std::string& path : zktest::listTree(tmp.path()))
        EXPECT_TRUE(path.rfind("out", 0) == 0 || path.rfind("src", 0) == 0) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Broken, InvalidSource,
    testing::Values(
        InvalidCase{"NotXml",
                    [](const std::string& s) {
                        zktest::writeFile(s + "/registry/docs.component", "<Component ID=");
                    },
                    {"{src}/registry/docs.component: line 1, column 1: not well-formed XML "
                     "(unclosed token)"}},
        // The file, line and column of the fault, in either kind of source file.
        InvalidCase{"BrokenOnALaterLine",
                    [](const std::string& s) {
                        // The fault is placed at the name in the end tag: 2 blanks, 26 characters
                        // of start tag and the 2 of "</" make 30, so the name starts in column 31.
                        zktest::writeFile(s + "/registry/docs.component",
                                          "<Component ID=\"docs\" Version=\"1.0.0.0\">\n"
                                          "  <ArtifactRef Location=\"a\"></ArtefactRef>\n"
                                          "</Component>\n");
                    },
                    {"{src}/registry/docs.component: line 2, column 31: not well-formed XML "
                     "(mismatched tag)"}},
        InvalidCase{"ElementsWithoutTheirKey",
                    [](const std::string& s) {
                        edit(s + "/registry/docs.component", "</Component>",
                             "<ArtifactRef Location=\"\"/>\n<DirectoryRef/>\n</Component>");
                    },
                    {"{src}/registry/docs.component: the ArtifactRef element at line 5 has no "
                     "Location",
                     "{src}/registry/docs.component: the DirectoryRef element at line 6 has "
                     "no ID"}},
        InvalidCase{"NoVersion",
                    [](const std::string& s) {
                        // The file stays well-formed XML, so this reaches the check of the
                        // component itself and not the parser's error.
                        edit(s + "/registry/docs.component", "Version=\"1.0.0.0\"", "");
                    },
                    {"{src}/registry/docs.component: not a component description (a Component "
                     "root with an ID and a Version that parses)"}},
        InvalidCase{"DuplicateId",
                    [](const std::string& s) {
                        // The copy differs in file name only. The message blames the copy and
                        // names the file that had the ID first.
                        zktest::writeFile(s + "/registry/zkapp2.component",
                                          zktest::readFile(s + "/registry/zkapp.component"));
                    },
                    {"{src}/registry/zkapp2.component: the ID \"zkapp\" is already used by "
                     "{src}/registry/zkapp.component"}},
        InvalidCase{"IdNotAFileName",
                    [](const std::string& s) {
                        // The ID becomes the name of the published file, <ID>.component, so
                        // "../docs" would name a file outside the registry directory.
                        edit(s + "/registry/docs.component", "ID=\"docs\"", "ID=\"../docs\"");
                    },
                    {"{src}/registry/docs.component: the ID \"../docs\" cannot be a file name: "
                     "contains a path separator"}},
        InvalidCase{"UnknownReferences",
                    [](const std::string& s) {
                        // The DirectoryRef is written first, yet the ArtifactRef is reported
                        // first: the problems do not follow the order of the elements in the file.
                        edit(s + "/registry/docs.component", "<DirectoryRef ID=\"docs\"/>",
                             "<DirectoryRef ID=\"nodir\"/><ArtifactRef Location=\"no/file\"/>");
                    },
                    {"{src}/registry/docs.component: ArtifactRef \"no/file\": no such artifact in "
                     "the artifact list",
                     "{src}/registry/docs.component: DirectoryRef \"nodir\": no such directory "
                     "in the artifact list"}},
        InvalidCase{
            "MissingFile",
            [](const std::string& s) { ::unlink((s + "/files/share/docs/manual.txt").c_str()); },
            {"{src}/files/share/docs/manual.txt: missing or not a regular file (the file "
             "of artifact \"share/docs/manual.txt\", described in {src}" +
             std::string(kList) + ")"}},
        InvalidCase{"UnsafeLocation",
                    [](const std::string& s) {
                        edit(s + kList, "Location=\"share/docs/manual.txt\"",
                             "Location=\"share/../../manual.txt\"");
                        // In the file this reads a\b, with one backslash. It also shows that an
                        // Artifact described inside a component is held to the same rule as one in
                        // the list.
                        edit(s + "/registry/zkapp.component", "<DirectoryRef ID=\"zkapp\"/>",
                             "<DirectoryRef ID=\"zkapp\"/><Artifact Location=\"a\\b\" "
                             "Url=\"!default\"/>");
                        // A backslash is an ordinary character in a Linux file name, so the file
                        // can exist. With it in place the location is the one thing wrong, and no
                        // missing file is reported.
                        zktest::writeFile(s + "/files/a\\b", "x");
                    },
                    {"{src}" + std::string(kList) +
                         ": artifact location \"share/../../manual.txt\" contains a .. component",
                     "{src}/registry/zkapp.component: artifact location \"a\\b\" contains a "
                     "backslash"}},
        InvalidCase{"UrlOutsideTheCenter",
                    [](const std::string& s) {
                        // An absolute URL can be judged only against the center's own URL, which
                        // is why this case passes --url.
                        edit(s + kList, "Location=\"share/docs/manual.txt\" Url=\"!default\"",
                             "Location=\"share/docs/manual.txt\" "
                             "Url=\"http://elsewhere.example/manual.rar\"");
                        // What follows "!dir/" is taken as a path from the center's root, so this
                        // one would climb to "../unrar.rar". It is edited second but expected
                        // first in the output.
                        edit(s + kList, "Location=\"unrar\" Url=\"!default\"",
                             "Location=\"unrar\" Url=\"!dir/../unrar.rar\"");
                    },
                    {"{src}" + std::string(kList) +
                         ": the url \"!dir/../unrar.rar\" of artifact \"unrar\" leads to the path "
                         "\"../unrar.rar\", which has a . or .. component",
                     "{src}" + std::string(kList) +
                         ": the url \"http://elsewhere.example/manual.rar\" of artifact "
                         "\"share/docs/manual.txt\" leads outside the update center at " +
                         kUrl},
                    {"--url", kUrl}},
        InvalidCase{"ServerPlaceholderNeedsTheUrl",
                    [](const std::string& s) {
                        // "!server" stands for the server part of the center's URL. The case
                        // passes no --url, so the place cannot be worked out and the url is
                        // refused.
                        edit(s + kList, "Location=\"unrar\" Url=\"!default\"",
                             "Location=\"unrar\" Url=\"!server/center/unrar.rar\"");
                    },
                    {"{src}" + std::string(kList) +
                     ": the url \"!server/center/unrar.rar\" of artifact \"unrar\" leads to a "
                     "place that depends on the update center's URL (give --url)"}},
        InvalidCase{"ArchivePathTaken",
                    [](const std::string& s) {
                        // The registry is itself written to registry.rar in the center's root, so
                        // an artifact sent there would claim the same file.
                        edit(s + kList, "Location=\"unrar\" Url=\"!default\"",
                             "Location=\"unrar\" Url=\"!dir/registry.rar\"");
                    },
                    {"{src}" + std::string(kList) +
                     ": the url of artifact \"unrar\" leads to registry.rar, already taken by the "
                     "registry"}},
        InvalidCase{"ListProblems",
                    [](const std::string& s) {
                        edit(s + kList, "<AritifactDirectory ID=\"docs\">",
                             "<ArtifactDirectory ID=\"x\"/><AritifactDirectory ID=\"docs\">"
                             "<Artifact Url=\"!default\"/>");
                        zktest::writeFile(s + "/registry/second.artifactlist", "<ArtifactList/>");
                    },
                    {"{src}/registry/second.artifactlist: a second artifact list (only one is "
                     "allowed)",
                     "{src}" + std::string(kList) +
                         ": line 11: unknown element ArtifactDirectory (directories are "
                         "AritifactDirectory elements)",
                     "{src}" + std::string(kList) + ": line 11: an Artifact without a Location"}},
        InvalidCase{"EntryFileNotAnArtifact",
                    [](const std::string& s) {
                        // EntryFile has to match the location of one of the component's artifacts
                        // exactly; here it is one letter short.
                        edit(s + "/registry/zkapp.component", "EntryFile=\"bin/zkapp\"",
                             "EntryFile=\"bin/zkap\"");
                    },
                    {"{src}/registry/zkapp.component: EntryFile \"bin/zkap\" is none of the "
                     "component's artifacts"}},
        InvalidCase{"StrayFileAndUnknownOverride",
                    [](const std::string& s) { zktest::writeFile(s + "/registry/notes.txt", "x"); },
                    {"{src}/registry/notes.txt: not a .component or .artifactlist file",
                     "--file nothing=/x: no artifact has this location"},
                    {"--file", "nothing=/x"}}),
    [](const testing::TestParamInfo<InvalidCase>& p) { return p.param.label; });

// Files are compared with the record of the previous publication as they are packed: after the
// first changed file under its old Revision, the rest are still read and compared, so every one
// is reported, and nothing is written.
TEST(Publisher, ReportsEveryFileChangedUnderItsRevisionAndWritesNothing) {
    // The example is published once to create the record, then two files of a copy are changed
    // while their Revision stays at 1.
    TempDir tmp;
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v1", tmp / "out")).exitCode, 0);
    const auto before = zktest::readTree(tmp / "out");
    copyTree(kExamples + "v1", tmp / "src");
    // Listed in location order, since the problems are expected in that order and the comparison
    // below is exact.
    const std::vector<std::string> changed = {"share/docs/manual.txt", "share/zkapp/readme.txt"};
    std::vector<std::string> expected;
    for (const std::string& location : changed) {
        const std::string file = tmp / ("src/files/" + location);
        zktest::writeFile(file, zktest::readFile(file) + "changed\n");
        expected.push_back(file + ": the file of artifact " + location +
                           " differs from the one published before, but its Revision is still 1: "
                           "installations that have it keep the old file; raise the Revision");
    }
    // Unlike the closing line for a broken source, this one mentions --force, because this kind of
    // problem can be overridden.
    expected.push_back("zkpublish: 2 problem(s); nothing written (--force publishes all the same)");
    const auto r = runProcess(publishArgs(tmp / "src", tmp / "out"));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(lines(r.err), expected);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(zktest::readTree(tmp / "out"), before);
    for (const std::string& path : zktest::listTree(tmp.path()))
        EXPECT_NE(path[0], '.') << path;  // no temporary directory left
}

// Covers outputs that must be refused, namely a directory with other contents, a file, and a path
// below a file, followed by one whose parent is missing and has to be made.
TEST(Publisher, OutputDirectoryRules) {
    TempDir tmp;
    zktest::makeDirectories(tmp / "home");
    zktest::writeFile(tmp / "home/precious.txt", "keep me");
    auto r = runProcess(publishArgs(kExamples + "v1", tmp / "home"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(tmp / "home: exists, is not empty and holds no update center"),
              std::string::npos)
        << r.err;
    // The refusal must also leave the directory as it was, with nothing added beside the user's
    // file.
    EXPECT_EQ(zktest::listTree(tmp / "home"), std::vector<std::string>{"precious.txt"});
    r = runProcess(publishArgs(kExamples + "v1", tmp / "home/precious.txt"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("exists and is not a directory"), std::string::npos) << r.err;
    r = runProcess(publishArgs(kExamples + "v1", tmp / "home/precious.txt/sub/out"));
    EXPECT_EQ(r.exitCode, 1);
    // The message names the file that stands in the way and not "sub", which does not exist
    // either.
    EXPECT_NE(r.err.find("cannot be created: " + tmp / "home/precious.txt is not a directory"),
              std::string::npos)
        << r.err;
    // Missing directories above the output are created.
    r = runProcess(publishArgs(kExamples + "v1", tmp / "www/center"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(zktest::exists(tmp / "www/center/simpleversion.rar"));
}

// A file size limit makes the writing fail part way, as a full disk would.
TEST(Publisher, WriteFailureLeavesTheEarlierCenter) {
    TempDir tmp;
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v1", tmp / "out")).exitCode, 0);
    const auto before = zktest::readTree(tmp / "out");
    // Ignoring XFSZ makes a write beyond the limit fail with an error; by default the signal would
    // kill the process. An ignored signal stays ignored across exec, so zkpublish inherits this.
    // The limit is 64 blocks, 512 bytes each by POSIX. The last "sh" becomes $0, and the arguments
    // appended below become "$@".
    std::vector<std::string> args = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$@\"",
                                     "sh"};
    for (const std::string& a : publishArgs(kExamples + "v2", tmp / "out"))
        args.push_back(a);
    const auto r = runProcess(args);
    // A failed write exits with 3, apart from 1 for problems in the source or output and 2 for a
    // wrong command line.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("unrar.rar: "), std::string::npos) << r.err;
    EXPECT_EQ(zktest::readTree(tmp / "out"), before);
    EXPECT_EQ(zktest::listTree(tmp.path()).front(), "out");  // no temporary directory left
}

// zkpublish killed by strace at calls spread over a publication of v2 over v1: the output is
// the v1 center or the v2 center whole, and the next publication cleans up and completes.
TEST(Publisher, AKilledPublicationLeavesOneWholeCenterAndTheNextOneCompletes) {
    TempDir tmp;
    const std::string out = tmp / "www/center";
    // Published into a new directory, this is the reference for what v2 must look like after each
    // recovery.
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v2", tmp / "clean")).exitCode, 0);
    const auto v2 = zktest::readTree(tmp / "clean");
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v1", out)).exitCode, 0);
    const auto v1 = zktest::readTree(out);
    // If the two trees were equal, the check after each kill could not tell a finished publication
    // from one that had not begun.
    ASSERT_NE(v1, v2);

    const std::vector<std::string> traced = tracedEnvironment();
    // How often each call of interest is made by one publication of v2 over v1.
    const char* const kCalls[] = {"openat", "write",     "mkdir",  "mkdirat",
                                  "rename", "renameat2", "unlink", "rmdir"};
    std::map<std::string, int> counts;
    {
        // The calls are counted on a copy, so `out` still holds v1 when the kills begin. The trace
        // is written to `tmp` and not beside the copied center.
        TempDir copy;
        copyTree(out, copy / "center");
        std::vector<std::string> args = {"/usr/bin/strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         tmp / "trace",
                                         "-e",
                                         "trace=openat,write,mkdir,mkdirat,rename,"
                                         "renameat2,unlink,rmdir"};
        for (const std::string& a : publishArgs(kExamples + "v2", copy / "center"))
            args.push_back(a);
        ASSERT_EQ(runProcess(args, std::string(), traced).exitCode, 0);
        // For "1234  openat(AT_FDCWD" the first blank is at 4, the name starts at 6 and ends
        // before the parenthesis, so "openat" is counted. Lines without a parenthesis, such as
        // exit notices, are skipped.
        for (const std::string& line : lines(zktest::readFile(tmp / "trace"))) {
            // "<pid>  <call>(...": after the process id and its blanks.
            const size_t name = line.find_first_not_of(' ', line.find(' '));
            const size_t paren = line.find('(', name);
            if (name != std::string::npos && paren != std::string::npos)
                ++counts[line.substr(name, paren - name)];
        }
    }
    // A count of zero would mean that the trace was not read as expected, and the loop below would
    // then miss the swap.
    ASSERT_GT(counts["renameat2"] + counts["rename"], 0);

    int kills = 0;
    std::set<std::string> states;
    for (const char* call : kCalls) {
        // A call that was not seen gets the count 0, so its inner loop does not run at all.
        const int n = counts[call];
        // Every call of the rare kinds, about a dozen spread over the frequent ones.
        const int step = n > 12 ? n / 12 : 1;
        // strace counts calls from 1. With n = 120 the step is 10 and the kills fall on calls 1,
        // 11, up to 111, twelve in all. With n = 12 or fewer each call gets a kill.
        for (int at = 1; at <= n; at += step) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(at));
            // The trace itself is thrown away here; strace serves to send KILL to zkpublish at the
            // chosen call.
            std::vector<std::string> args = {
                "/usr/bin/strace",
                "-f",
                "-qq",
                "-o",
                "/dev/null",
                "-e",
                std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(at)};
            for (const std::string& a : publishArgs(kExamples + "v2", out))
                args.push_back(a);
            const auto killed = runProcess(args, std::string(), traced);
            const auto now = zktest::readTree(out);
            EXPECT_TRUE(now == v1 || now == v2) << killed.err;
            // A run may finish without reaching the chosen call, for the count was taken in
            // another run. It then exits with 0 and is not counted as a kill.
            if (killed.exitCode != 0) {
                ++kills;
                states.insert(now == v1 ? "v1" : "v2");
            }
            // The next publication removes what the killed one left and completes.
            const auto again = runProcess(publishArgs(kExamples + "v2", out));
            ASSERT_EQ(again.exitCode, 0) << again.err;
            EXPECT_EQ(zktest::readTree(out), v2);
            // Together with the tree comparison this shows that the temporary directories of the
            // killed run are gone from beside the center.
            EXPECT_EQ(namesIn(tmp / "www"), std::vector<std::string>{"center"});
            // Back to v1 for the next kill.
            ASSERT_EQ(runProcess(publishArgs(kExamples + "v1", out)).exitCode, 0);
        }
    }
    // Kills before and after the swap were both met.
    EXPECT_GT(kills, 30);
    EXPECT_EQ(states, (std::set<std::string>{"v1", "v2"}));
}

// On a file system that cannot swap two directories (renameat2 fails with EINVAL, injected by
// strace) the old center is renamed aside and the new one in. Killed between the two renames it
// leaves no center, and the next publication writes it and removes what the killed one left.
TEST(Publisher, WhereTheFileSystemCannotSwapTheCenterIsReplacedInTwoRenames) {
    TempDir tmp;
    const std::string out = tmp / "www/center";
    ASSERT_EQ(runProcess(publishArgs(kExamples + "v2", tmp / "clean")).exitCode, 0);
    const auto v2 = zktest::readTree(tmp / "clean");
    // What is in the center's parent directory.
    auto beside = [&] { return namesIn(tmp / "www"); };
    const std::vector<std::string> centerAlone = {"center"};
    const std::vector<std::string> traced = tracedEnvironment();
    // Runs v2 over `out` with renameat2 failing throughout. A second injection can be added for
    // another call, and an empty string adds none.
    auto publishTraced = [&](const std::string& inject) {
        std::vector<std::string> args = {"/usr/bin/strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "inject=renameat2:error=EINVAL"};
        if (!inject.empty()) {
            args.push_back("-e");
            args.push_back(inject);
        }
        for (const std::string& a : publishArgs(kExamples + "v2", out))
            args.push_back(a);
        return runProcess(args, std::string(), traced);
    };

    ASSERT_EQ(runProcess(publishArgs(kExamples + "v1", out)).exitCode, 0);
    // The plain case first: with no kill, the fallback must end in the same center as a swap and
    // leave nothing beside it.
    const auto swapped = publishTraced("");
    EXPECT_EQ(swapped.exitCode, 0) << swapped.err;
    EXPECT_EQ(zktest::readTree(out), v2);
    EXPECT_EQ(beside(), centerAlone);

    ASSERT_EQ(runProcess(publishArgs(kExamples + "v1", out)).exitCode, 0);
    // The first rename moves the old center aside, the second brings the new one in.
    const auto killed = publishTraced("inject=rename:signal=KILL:when=2");
    EXPECT_NE(killed.exitCode, 0) << killed.err;
    // This is the one moment without a center: the old one has already been moved aside, and the
    // new one is not yet in place.
    EXPECT_FALSE(zktest::exists(out));
    EXPECT_EQ(beside().size(), 2u);  // the old center aside and the new one
    // This run goes without strace. It finds no center at `out` and two leftover directories
    // beside it, and must still end with v2 alone.
    const auto again = runProcess(publishArgs(kExamples + "v2", out));
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(zktest::readTree(out), v2);
    EXPECT_EQ(beside(), centerAlone);
}

// A source tree of one component with `count` artifacts "dNN/fNNN" spread over a few
// directories, of sizes from none to more than the writer keeps in memory.
void writeBulkTree(const std::string& root, int count) {
    std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ArtifactList>\n"
        " <AritifactDirectory ID=\"bulk\">\n";
    zktest::makeDirectories(root + "/registry");
    // Creates d00 to d06, matching the i % 7 used for the locations below. Another divisor there
    // needs the same count here.
    for (int d = 0; d < 7; ++d)
        zktest::makeDirectories(root + "/files/d0" + std::to_string(d));
    for (int i = 0; i < count; ++i) {
        char location[32];
        // File 9 becomes "d02/f009". The three digits keep name order equal to number order within
        // a directory, which holds for counts up to 1000.
        std::snprintf(location, sizeof location, "d%02d/f%03d", i % 7, i);
        list += std::string("  <Artifact Revision=\"1\" Location=\"") + location +
                "\" Url=\"!default\"/>\n";
        // File 0 is empty, file 1 has 997 bytes and file 119 has 118643. File 5 is the exception
        // with 5 MiB, made larger than what the writer holds in memory.
        const size_t size = i == 5 ? (size_t(5) << 20) : size_t(i) * 997;
        // The fill letter follows from the number: file 5 consists of 'f', and file 26 starts
        // again at 'a'. The digest check in ManyThreadsWriteTheSameCenterAsOne depends on this.
        zktest::writeFile(root + "/files/" + location, std::string(size, char('a' + i % 26)));
    }
    // The component names no artifact itself and takes them in through its DirectoryRef to the
    // "bulk" directory of this list.
    zktest::writeFile(root + "/registry/bulk.artifactlist",
                      list + " </AritifactDirectory>\n</ArtifactList>\n");
    zktest::writeFile(root + "/registry/bulk.component",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Component Type=\"Data\" "
                      "ID=\"bulk\" Version=\"1.0.0.0\" Name=\"Bulk\" Status=\"Normal\">\n"
                      " <DirectoryRef ID=\"bulk\"/>\n</Component>\n");
}

// What a publication's check saw: each artifact's location and digest, and whether it was called
// on the publishing thread.
struct Seen {
    // Kept in the order of the calls, so comparing two of these vectors compares the order as well
    // as the digests.
    std::vector<std::pair<std::string, std::string>> files;
    bool elsewhere = false;
};

// Uses the Publisher class directly, so a test can watch the check and act between load() and
// publish(). If load() fails it returns false at once, and `problems` and `seen` stay as they
// were.
bool publishWithJobs(const std::string& source, const std::string& out, unsigned jobs, Seen& seen,
                     std::vector<std::string>* problems = nullptr,
                     const std::function<void()>& afterLoad = {}) {
    zkpublish::PublishOptions options;
    options.source = source;
    options.output = out;
    options.jobs = jobs;
    zkpublish::Publisher publisher(options);
    if (!publisher.load())
        return false;
    // At this point the tree has been read but its files are not yet packed, so a file removed
    // here is one that publish() expects to find.
    if (afterLoad)
        afterLoad();
    const std::thread::id self = std::this_thread::get_id();
    const bool ok = publisher.publish(
        [&](const zkpublish::Publisher::ArtifactFile& file, const zktrust::Sha256Digest& digest) {
            // Returning true accepts the file, so this check records what it is given without
            // stopping a publication.
            seen.files.emplace_back(file.location, zktrust::toHex(digest));
            seen.elsewhere |= std::this_thread::get_id() != self;
            return true;
        });
    if (problems)
        *problems = publisher.problems();
    return ok;
}

// Runs the same source with one job and with eight and expects equal trees, the same check calls
// in the same order, and those calls on the publishing thread.
TEST(Publisher, ManyThreadsWriteTheSameCenterAsOne) {
    TempDir tmp;
    writeBulkTree(tmp / "src", 120);
    Seen one, many;
    ASSERT_TRUE(publishWithJobs(tmp / "src", tmp / "one", 1, one));
    ASSERT_TRUE(publishWithJobs(tmp / "src", tmp / "many", 8, many));
    EXPECT_EQ(zktest::readTree(tmp / "one"), zktest::readTree(tmp / "many"));
    ASSERT_EQ(many.files.size(), 120u);
    EXPECT_EQ(many.files, one.files);
    // Workers may finish in any order, yet the check must see the files sorted by location.
    EXPECT_TRUE(std::is_sorted(many.files.begin(), many.files.end()));
    EXPECT_FALSE(many.elsewhere);
    // The file larger than the writer's memory, which is streamed: its digest as well.
    zktrust::Sha256 big;
    // The same content as writeBulkTree gives file 5: 5 MiB of the letter 'a' + 5. The digest is
    // worked out here separately from the publisher.
    const std::string content(size_t(5) << 20, 'f');
    big.update(content.data(), content.size());
    const auto it = std::find_if(many.files.begin(), many.files.end(),
                                 [](const auto& f) { return f.first == "d05/f005"; });
    ASSERT_NE(it, many.files.end());
    EXPECT_EQ(it->second, zktrust::toHex(big.finish()));
}

// Files that went between the reading of the tree and the packing: the first of them in location
// order is the one reported, whichever thread met its own first, and the check saw only those
// before it.
TEST(Publisher, OfTwoFilesThatCannotBeReadTheFirstIsReported) {
    TempDir tmp;
    writeBulkTree(tmp / "src", 120);
    Seen seen;
    std::vector<std::string> problems;
    // The files go after load() has succeeded. Since 9 % 7 is 2 and 111 % 7 is 6, they lie in
    // different directories with many files between them in location order.
    EXPECT_FALSE(publishWithJobs(tmp / "src", tmp / "out", 8, seen, &problems, [&] {
        ::unlink((tmp / "src/files/d02/f009").c_str());
        ::unlink((tmp / "src/files/d06/f111").c_str());
    }));
    // Just one problem is expected although two files are gone; the later one must not be reported
    // as well.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind(tmp / "src/files/d02/f009", 0), 0u) << problems[0];
    // d02/f009 comes after d00/f000 ... d00/f119 (18), d01/f001 ... d01/f113 (17) and d02/f002.
    EXPECT_EQ(seen.files.size(), 18u + 17u + 1u);
    ASSERT_FALSE(seen.files.empty());
    EXPECT_EQ(seen.files.back().first, "d02/f002");
    // The output did not exist before, so a failed publication must not even leave an empty
    // directory there.
    EXPECT_FALSE(zktest::exists(tmp / "out"));
    for (const std::string& path : zktest::listTree(tmp.path()))
        EXPECT_NE(path[0], '.') << path;  // no temporary directory left
}

TEST(Publisher, CommandLine) {
    const auto help = runProcess({zktest::zkpublishPath(), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: zkpublish [--url URL] [--file LOCATION=PATH]... SOURCE OUTPUT"),
              std::string::npos);
    // Covers a wrong number of positional arguments, options without a value, a URL scheme that is
    // refused, a --file without "=", an unknown option, a location given twice, and job counts
    // just outside 1 to 8.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"src"},
        {"a", "b", "c"},
        {"--url"},
        {"--url", "ftp://x", "a", "b"},
        {"--file", "nolocation", "a", "b"},
        {"--bogus", "a", "b"},
        {"--file", "x=1", "--file", "x=2", "a", "b"},
        {"--jobs", "0", "a", "b"},
        {"--jobs", "9", "a", "b"},
        {"--jobs"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv = {zktest::zkpublishPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = runProcess(argv);
        // Code 2 sets a wrong command line apart from problems with the source, which give 1.
        // Paths such as "a" and "b" are placeholders; the arguments alone must cause the refusal.
        EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("see zkpublish --help"), std::string::npos) << r.err;
    }
}

TEST(ArchivePathForUrl, Table) {
    const struct {
        const char* url;
        const char* center;
        const char* path;  // empty: refused
    } cases[] = {
        {"!default", "", "bin/app.rar"},
        {"!default", "http://h:8080/c/", "bin/app.rar"},
        {"!dir/files/!location.rar", "", "files/bin/app.rar"},
        {"!dir/!location", "http://h/c", "bin/app"},
        {"!server/c/x.rar", "http://h/c", "x.rar"},
        {"http://h/c/sub/x.rar", "http://h/c", "sub/x.rar"},
        {"!server/c/x.rar", "", ""},
        {"!server/other/x.rar", "http://h/c", ""},
        {"http://h/c/x.rar?v=1", "http://h/c", ""},
        {"!dir/../x.rar", "http://h/c", ""},
        {"!dir/", "http://h/c", ""},
        {"x.rar", "http://h/c", ""},
    };
    for (const auto& c : cases) {
        // A new string for each case, so a message from a refused url cannot be mistaken for one
        // about the next.
        std::string problem;
        EXPECT_EQ(zkpublish::archivePathForUrl(c.url, "bin/app", c.center, problem), c.path)
            << c.url << " at " << c.center << ": " << problem;
        // The two results must agree: a refused url gives an empty path and a message, an accepted
        // one a path and no message.
        EXPECT_EQ(problem.empty(), *c.path != '\0') << c.url;
    }
}

}  // namespace
