// Runs the real zkhost executable on configuration files and checks what it prints.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "testing/testhost/test_host.h"
#include "testing/zkhost/loaded_objects.h"
#include "testing/zkhost/run_command.h"
#include "zko/files.h"

namespace {

// Namespace-scope strings in one source file are initialised from top to bottom, so kBin must stay
// above kZkhost, which is built from it.
const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kZkhost = kBin + "/zkhost";
const std::string kPlugins = std::string(ZK_BINARY_DIR) + "/plugins";
// The tests use this installation in place and expect a fixed status from it. A test that has to
// damage an installation copies this one first.
const std::string kExample = std::string(ZK_BINARY_DIR) + "/examples/install/zkhost.ini";

using zkhosttest::Outcome;

// The arguments are appended as they stand, so a value with a space or another special character
// has to arrive already quoted. The outcome's out is searched for status text and error messages
// alike.
Outcome run(const std::string& arguments) {
    return zkhosttest::runCommand(kZkhost + " " + arguments);
}

std::string minimalConfig(const std::string& root, const std::string& plugins) {
    return "[Installation]\nRoot=" + root +
           "\nWorkingDirectory=work\nComponentRegistry=registry\n" + "PluginDirectory=" + plugins +
           "\n";
}

// The status of the example installation: its store holds the three directories it comes with
// (the size depends on the build's extraction tool).
const std::regex kExampleStatus(
    "UpdateService\ncheck completed: no\nupdating: no\nstore: [0-9.]+ (bytes|KiB|MiB) in 3 "
    "directories\n");

TEST(Zkhost, StatusOnTheExampleInstallation) {
    // Both spellings of the option, with a space and with an equals sign, have to give the same
    // status.
    for (const std::string& config : {"--config " + kExample, "--config=" + kExample}) {
        Outcome r = run(config + " status");
        EXPECT_EQ(r.exitCode, 0) << config << "\n" << r.out;
        // regex_match has to cover the whole output, so one additional line, such as a warning,
        // fails the test where a search would let it pass.
        EXPECT_TRUE(std::regex_match(r.out, kExampleStatus)) << config << "\n" << r.out;
    }
}

// Nothing of these needs a window, so they work where there is no display.
TEST(Zkhost, StatusHelpAndVersionWorkWithoutADisplay) {
    // env removes the two variables for the child process only; the environment of the test
    // program stays as it is for the tests that follow.
    const std::string headless = "env -u DISPLAY -u WAYLAND_DISPLAY " + kZkhost + " ";
    Outcome r = zkhosttest::runCommand(headless + "--config " + kExample + " status");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, kExampleStatus)) << r.out;
    r = zkhosttest::runCommand(headless + "--help");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Usage: zkhost"), std::string::npos) << r.out;
    r = zkhosttest::runCommand(headless + "--version");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // Compared for equality, so the version is the single line printed, with nothing before or
    // after it.
    EXPECT_EQ(r.out, std::string("zkhost ") + ZK_PROJECT_VERSION + "\n");
}

TEST(Zkhost, EveryUserToolTellsItsVersion) {
    for (const char* tool : {"zkhost", "zkpublish", "unrar"}) {
        Outcome r = zkhosttest::runCommand(kBin + "/" + tool + " --version");
        EXPECT_EQ(r.exitCode, 0) << tool << "\n" << r.out;
        EXPECT_EQ(r.out, std::string(tool) + " " + ZK_PROJECT_VERSION + "\n");
    }
}

// zkpublish refuses to publish for a URL that the host would not take in its configuration.
TEST(Zkhost, ZkpublishRefusesTheUrlsThatZkhostRefuses) {
    // One directory serves all rounds: each round overwrites host.ini, and the accepted URLs
    // publish into the same out directory. That works because the source files stay the same
    // between rounds.
    testhost::TempDir dir;
    const std::string source = std::string(ZK_SOURCE_DIR) + "/examples/center/v1";
    const std::string good = "http://127.0.0.1:8080/center";
    const std::string secure = "https://[::1]:8443/center";
    // The literals are wrapped in std::string because the loop deduces one element type for the
    // braced list, and good and secure are strings already. The refused ones cover a foreign
    // scheme, an empty host, a port above 65535, a port that is no number, a space in the host and
    // an empty port.
    for (const std::string& url :
         {std::string("ftp://example.com/center"), std::string("https://"), std::string("http://"),
          std::string("http:///center"), std::string("http://example.com:99999/center"),
          std::string("http://example.com:8x/center"), std::string("http://exa mple.com/center"),
          std::string("http://example.com:/center"), good, secure}) {
        SCOPED_TRACE(url);
        std::string config = dir.file("host.ini");
        testhost::writeFile(
            config, minimalConfig(".", kPlugins) + "[UpdateCenter1]\nSimpleVersionUrl=" + url +
                        "/simpleversion.rar\nRegistryUrl=" + url + "/registry.rar\n");
        Outcome host = run("--config " + config + " status");
        Outcome publish =
            zkhosttest::runCommand(kBin + "/zkpublish --url '" + url + "' --file unrar=" + kBin +
                                   "/unrar " + source + " " + dir.file("out"));
        if (url == good || url == secure) {
            // Taken: the status is printed (the minimal installation has no extraction tool).
            EXPECT_EQ(host.exitCode, 9) << host.out;
            EXPECT_NE(host.out.find("updating: no\n"), std::string::npos) << host.out;
            EXPECT_EQ(publish.exitCode, 0) << publish.out;
        } else {
            // The same refusal has a different code in each program: 65 from the host for a bad
            // configuration, 2 from zkpublish for a bad option.
            EXPECT_EQ(host.exitCode, 65) << host.out;
            EXPECT_EQ(publish.exitCode, 2) << publish.out;
            EXPECT_NE(publish.out.find("--url "), std::string::npos) << publish.out;
        }
    }
}

// A file published anew under the same Revision would reach no installation that has that
// revision: zkpublish refuses it (nothing is written) unless forced, and takes it with a higher
// Revision.
TEST(Zkhost, ZkpublishRefusesAChangedFileUnderAnUnchangedRevision) {
    namespace fs = std::filesystem;
    // The example center is copied because the test edits both a published file and the artifact
    // list, and the source tree must not change.
    testhost::TempDir dir;
    const std::string source = dir.file("source");
    fs::copy(std::string(ZK_SOURCE_DIR) + "/examples/center/v1", source,
             fs::copy_options::recursive);
    const std::string out = dir.file("out");
    // Options go directly behind the path of unrar, so a non-empty value must begin with a space:
    // " --force" gives "unrar --force source out", whereas "--force" would become part of the
    // path.
    auto publish = [&](const std::string& options) {
        return zkhosttest::runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar" +
                                      options + " " + source + " " + out);
    };
    // Asserted, since each later step compares with what this first run published.
    Outcome r = publish("");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = publish("");  // the same files again
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The refusal and the warning both contain the word "Revision", so its absence shows that
    // publishing identical files again raises neither.
    EXPECT_EQ(r.out.find("Revision"), std::string::npos) << r.out;

    const std::string manual = source + "/files/share/docs/manual.txt";
    // The archive has to be read before the manual is changed. These bytes later show that the
    // refused run left it alone (equal) and that the forced run replaced it (different).
    const std::string published = testhost::readFile(out + "/share/docs/manual.txt.rar");
    testhost::writeFile(manual, testhost::readFile(manual) + "A new chapter.\n");
    // Kept in one string because both runs report it: as an error in the refused run, and behind
    // "zkpublish: warning: " in the forced one.
    const std::string refusal = manual +
                                ": the file of artifact share/docs/manual.txt differs from the one "
                                "published before, but its Revision is still 1";
    r = publish("");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing written (--force publishes all the same)"), std::string::npos)
        << r.out;
    EXPECT_EQ(testhost::readFile(out + "/share/docs/manual.txt.rar"), published);

    r = publish(" --force");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("zkpublish: warning: " + refusal), std::string::npos) << r.out;
    EXPECT_NE(testhost::readFile(out + "/share/docs/manual.txt.rar"), published);

    // Changed again, now with a higher Revision: published without a word.
    testhost::writeFile(manual, testhost::readFile(manual) + "Another chapter.\n");
    // The manual was changed once more before this step because the forced run had already
    // published the first change. Without new content, the higher Revision would be tried on an
    // unchanged file.
    const std::string list = source + "/registry/artifacts.artifactlist";
    std::string text = testhost::readFile(list);
    // The Location is part of the search text so that only the manual's entry is raised. Attribute
    // order and spacing must match the list exactly.
    const std::string before = "<Artifact Revision=\"1\" Location=\"share/docs/manual.txt\"";
    // Asserted because replace throws when it is given npos as its position.
    ASSERT_NE(text.find(before), std::string::npos);
    text.replace(text.find(before), before.size(),
                 "<Artifact Revision=\"2\" Location=\"share/docs/manual.txt\"");
    testhost::writeFile(list, text);
    r = publish("");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("Revision"), std::string::npos) << r.out;
}

TEST(Zkhost, HelpExplainsEveryCommand) {
    Outcome r = run("--help");
    EXPECT_EQ(r.exitCode, 0);
    // Only these words are looked for, which leaves the rest of the help text free to change.
    for (const char* word : {"status", "check", "--config", "--timeout", "Exit codes"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(Zkhost, BadCommandLinesAndConfigurationsAreNamed) {
    testhost::TempDir dir;
    std::string noKey = dir.file("nokey.ini");
    // ComponentRegistry and PluginDirectory are both absent here; the expected message names
    // ComponentRegistry.
    testhost::writeFile(noKey, "[Installation]\nRoot=.\nWorkingDirectory=work\n");
    std::string badFlag = dir.file("badflag.ini");
    testhost::writeFile(badFlag,
                        minimalConfig(".", kPlugins) + "[Switches]\nUseAlternateStore=maybe\n");
    // The second URL is valid, so the complaint can only concern the ftp one.
    std::string badUrl = dir.file("badurl.ini");
    testhost::writeFile(
        badUrl, minimalConfig(".", kPlugins) +
                    "[UpdateCenter1]\nSimpleVersionUrl=ftp://x/y\nRegistryUrl=http://x/r\n");
    // A misspelt key or group is named with its line, not read as a missing or invalid one.
    std::string misspeltKey = dir.file("misspeltkey.ini");
    testhost::writeFile(misspeltKey, minimalConfig(".", kPlugins) +
                                         "[UpdateCenter1]\nSimpleVersionURL=http://x/s\n"
                                         "SimpelVersionUrl=http://x/s\nRegistryUrl=http://x/r\n");
    std::string misspeltGroup = dir.file("misspeltgroup.ini");
    testhost::writeFile(misspeltGroup,
                        minimalConfig(".", kPlugins) + "; the switches\n[Swiches]\nA=b\n");
    std::string stray = dir.file("stray.ini");
    testhost::writeFile(stray, "[Installation]\nRoot .\n");
    std::string outside = dir.file("outside.ini");
    testhost::writeFile(outside, "Root=.\n" + minimalConfig(".", kPlugins));
    std::string gap = dir.file("gap.ini");
    testhost::writeFile(gap, minimalConfig(".", kPlugins) +
                                 "[UpdateCenter1]\nSimpleVersionUrl=http://x/s\n"
                                 "RegistryUrl=http://x/r\n[UpdateCenter3]\n"
                                 "SimpleVersionUrl=http://y/s\nRegistryUrl=http://y/r\n");
    std::string noRegistryUrl = dir.file("noregistryurl.ini");
    testhost::writeFile(noRegistryUrl, minimalConfig(".", kPlugins) +
                                           "[UpdateCenter1]\nSimpleVersionUrl=http://x/s\n");
    std::string textKey = dir.file("textkey.ini");
    testhost::writeFile(textKey,
                        minimalConfig(".", kPlugins) + "[Resources/updateservice]\nDirctory=r\n");
    std::string oldTimeout = dir.file("oldtimeout.ini");
    testhost::writeFile(oldTimeout,
                        minimalConfig(".", kPlugins) + "[Network]\nDownloadTimeout=10\n");

    // In these rows 64 goes with a faulty command line and 65 with a faulty configuration. The
    // expected text may stand anywhere in the output, so a row can give just the start of a long
    // message.
    struct Case {
        std::string arguments;
        int exitCode;
        std::string expected;  // a part of the output
    } cases[] = {
        {"status", 64, "--config FILE is required"},
        {"--config " + kExample, 64, "no command given"},
        {"--config " + kExample + " frobnicate", 64, "unknown command frobnicate"},
        {"--config " + dir.file("missing.ini") + " status", 65,
         dir.file("missing.ini") + ": configuration file not found"},
        {"--config " + noKey + " status", 65,
         noKey + ": key Installation/ComponentRegistry is missing"},
        {"--config " + badFlag + " status", 65,
         badFlag + ": key Switches/UseAlternateStore must be true or false"},
        {"--config " + badUrl + " status", 65,
         badUrl + ": key UpdateCenter1/SimpleVersionUrl must be an http:// URL"},
        {"--config " + misspeltKey + " status", 65,
         misspeltKey + ":8: unknown key SimpelVersionUrl in [UpdateCenter1], which takes "
                       "SimpleVersionUrl, RegistryUrl"},
        {"--config " + misspeltGroup + " status", 65,
         misspeltGroup + ":7: unknown group [Swiches]; the groups are Installation, Switches, "},
        {"--config " + stray + " status", 65,
         stray + ":2: \"Root .\" is neither a [group] nor a key=value line"},
        {"--config " + outside + " status", 65, outside + ":1: the key Root is outside any group"},
        {"--config " + gap + " status", 65,
         gap + ":9: the group [UpdateCenter3] is not read: there is no [UpdateCenter2]"},
        {"--config " + noRegistryUrl + " status", 65,
         noRegistryUrl + ": key UpdateCenter1/RegistryUrl is missing"},
        {"--config " + textKey + " status", 65,
         textKey + ":7: unknown key Dirctory in [Resources/updateservice], which takes Directory "
                   "and numbered texts"},
        {"--config=" + kExample + " --timeout=5", 64, "no command given"},
        {"--config=", 64, "--config needs a value"},
        {"--timeout=0 --config " + kExample + " status", 64, "--timeout needs a number"},
        {"--config " + oldTimeout + " status", 65,
         oldTimeout + ": key Network/DownloadTimeout is no longer read; set DownloadTimeout in the "
                      "update service's resource file network.ini"},
    };
    // The checks do not stop the loop, so one wrong row does not hide the others, and each failure
    // prints the arguments it belongs to.
    for (const auto& c : cases) {
        Outcome r = run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.arguments << "\n" << r.out;
    }
}

TEST(Zkhost, ABrokenPluginIsReportedByNameAndTheHostGoesOn) {
    testhost::TempDir dir;
    std::string plugins = dir.file("plugins");
    // This file is written before the link is made, because symlink fails if the plugins directory
    // does not exist yet.
    testhost::writeFile(plugins + "/libbroken.so", "not a shared object");
    // The working plug-in is linked in next to the broken one, so the status can be printed only
    // if the host carries on after the failed load.
    ASSERT_EQ(symlink((kPlugins + "/libupdateservice.so").c_str(),
                      (plugins + "/libupdateservice.so").c_str()),
              0);
    std::string config = dir.file("host.ini");
    testhost::writeFile(config, minimalConfig(dir.path(), plugins));
    Outcome r = run("--config " + config + " status");
    // The minimal installation has no update center and no extraction tool.
    EXPECT_EQ(r.exitCode, 9) << r.out;
    EXPECT_NE(r.out.find("plug-in libbroken.so was not loaded"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UpdateService\ncheck completed: no\nupdating: no\n"), std::string::npos)
        << r.out;
}

TEST(Zkhost, WithoutTheServicePluginItSaysSo) {
    testhost::TempDir dir;
    std::string config = dir.file("host.ini");
    // The directory exists but is empty, so what fails is the search for the service and not the
    // reading of a missing directory.
    zko::makeDirectory(dir.file("empty"));
    testhost::writeFile(config, minimalConfig(dir.path(), dir.file("empty")));
    Outcome r = run("--config " + config + " status");
    EXPECT_EQ(r.exitCode, 69) << r.out;
    EXPECT_NE(r.out.find("registered the service \"updateservice\""), std::string::npos) << r.out;
}

// The commands that open no window never map the GUI toolkit, also where a display is named:
// the dynamic loader's record of every object zkhost loads (LD_DEBUG=files) names none of the
// toolkit's GUI libraries, GTK, GDK or Xlib: neither zkhost nor the plug-in (status) loads them.
// The update without a display stops before the check (an empty plug-in directory).
TEST(Zkhost, CommandsWithoutAWindowMapNoGuiLibrary) {
    testhost::TempDir dir;
    const std::string config = dir.file("host.ini");
    zko::makeDirectory(dir.file("empty"));
    testhost::writeFile(config, minimalConfig(dir.path(), dir.file("empty")));
    const char* display = std::getenv("DISPLAY");
    // An unset and an empty DISPLAY both fall back to ":4093", while a set one such as ":0" gives
    // "DISPLAY=:0". Either way zkhost sees a display name, which is the condition the first two
    // cases need.
    const std::string named = std::string("DISPLAY=") + (display && *display ? display : ":4093");
    struct Case {
        // Either a variable assignment or options for env that remove variables; it is handed over
        // separately from the command.
        std::string environment;
        std::string arguments;
        int exitCode;
    };
    const Case cases[] = {
        {named, "--version", 0},
        {named, "--config " + kExample + " status", 0},
        {"-u DISPLAY -u WAYLAND_DISPLAY", "--config " + config + " update", 69},
    };
    for (const Case& c : cases) {
        const zkhosttest::LoadRecord r =
            zkhosttest::runRecordingLoads(c.environment, kZkhost + " " + c.arguments);
        EXPECT_EQ(r.outcome.exitCode, c.exitCode) << c.arguments << "\n" << r.outcome.out;
        // The record is there: it names what zkhost does load.
        EXPECT_NE(r.loaded.find("file=libzkframework.so"), std::string::npos) << c.arguments;
        EXPECT_NE(r.loaded.find("file=libwx_baseu-3.2"), std::string::npos) << c.arguments;
        // These checks look for absence and would also pass on an empty record, which is why the
        // names that must be present are tested first.
        for (const char* gui : zkhosttest::kGuiLibraries)
            EXPECT_EQ(r.loaded.find(gui), std::string::npos) << c.arguments << " loads " << gui;
    }
}

// status names every problem that keeps the installation from being checked or updated, in the
// words of the check's refusal, with exit code 9 (a secret key among the trusted keys loudest of
// all: whoever has the installation can sign); a sound installation is 0. It finds the
// extraction tool as the check does, reading no other installed component, and the proxy (which
// resolves the centers' names for it) as the service does.
TEST(Zkhost, StatusNamesWhatKeepsTheInstallationFromChecking) {
    namespace fs = std::filesystem;
    const std::string example = fs::path(kExample).parent_path().string();
    testhost::TempDir dir;
    // These paths are captured by reference in the cases below, so they have to be declared before
    // them and outlive the loop.
    const std::string install = dir.file("install");
    const std::string tool = install + "/components/0/unrar";
    const std::string keys = install + "/resources/updateservice/trusted.pub";
    const std::string network = install + "/resources/updateservice/network.ini";
    struct Case {
        const char* name;
        // Receives the text of zkhost.ini before it is written. A case changes the configuration
        // through this string, since an edit of the file on disk would be overwritten, but changes
        // other files of the installation directly.
        std::function<void(std::string& ini)> arrange;
        std::string problem;  // empty: none
    };
    const Case cases[] = {
        {"sound", [](std::string&) {}, ""},
        {"a broken component file",
         [&](std::string&) {
             // The element is never closed, so reading this file would fail. The case expects no
             // problem because status does not read it.
             testhost::writeFile(install + "/registry/broken.1.0.0.0.component", "<Component");
         },
         ""},
        {"no extraction tool", [&](std::string&) { fs::remove(tool); },
         "the extraction tool " + tool + " of the component \"utility\" does not exist"},
        {"an extraction tool that cannot be run",
         [&](std::string&) {
             // permissions replaces the whole mode by default, leaving 0600. With no execute bit
             // left, even root cannot run the tool, so the case does not depend on the user
             // running the tests.
             fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
         },
         "the extraction tool " + tool +
             " of the component \"utility\" cannot be run: " + std::strerror(EACCES)},
        {"no utility",
         [&](std::string&) { fs::remove(install + "/registry/utility.1.0.0.0.component"); },
         "the component \"utility\" is not installed"},
        {"a center whose name does not resolve",
         [&](std::string& ini) {
             // The top-level domain .invalid is reserved and never resolves. The expected text
             // ends at the opening parenthesis because the resolver's reason behind it differs
             // between systems.
             zkhosttest::setIniKey(ini, "RegistryUrl",
                                   "http://zk-no-such-host.invalid/center/registry.rar");
         },
         "update center 1: http://zk-no-such-host.invalid/center/registry.rar: name "
         "zk-no-such-host.invalid not resolved ("},
        {"a center whose name does not resolve, behind the service's proxy",
         [&](std::string& ini) {
             zkhosttest::setIniKey(ini, "RegistryUrl",
                                   "http://zk-no-such-host.invalid/center/registry.rar");
             // The name is as unresolvable as in the case before, yet no problem is expected,
             // since the proxy does the resolving. The spaces around the equals sign are part of
             // the test.
             testhost::writeFile(network, "[Network]\nProxy = http://127.0.0.1:3128\n");
         },
         ""},
        {"a center whose name does not resolve, and a proxy the service does not read",
         [&](std::string& ini) {
             zkhosttest::setIniKey(ini, "RegistryUrl",
                                   "http://zk-no-such-host.invalid/center/registry.rar");
             // The counterpart of the case before: the same proxy under a group that is not read
             // has no effect, so the unresolved name is reported again.
             testhost::writeFile(network, "[Proxies]\nProxy=http://127.0.0.1:3128\n");
         },
         "update center 1: http://zk-no-such-host.invalid/center/registry.rar: name "
         "zk-no-such-host.invalid not resolved ("},
        {"no update center",
         [&](std::string& ini) {
             // The second argument is a length. With the center at offset 200 and "[Resources" at
             // 320, 120 characters go, and the text from "[Resources" on stays. The center must
             // come first, or the unsigned difference wraps and everything behind it is erased.
             ini.erase(ini.find("[UpdateCenter1]"), ini.find("[Resources") - ini.find("[Upd"));
         },
         "the host lists no update center"},
        {"a secret key among the trusted keys",
         [&](std::string&) {
             // The copied installation already has a trusted.pub, and copy_file reports an error
             // for an existing target unless it is told to overwrite.
             fs::copy_file(std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key", keys,
                           fs::copy_options::overwrite_existing);
         },
         "the trusted keys " + keys +
             " hold a minisign secret key, not a public key: whoever can read this installation "
             "can sign"},
        {"trusted keys that are no keys",
         [&](std::string&) { testhost::writeFile(keys, "no key\n"); },
         "the trusted keys " + keys + " hold no minisign public key"},
        {"a threshold above the trusted keys",
         [&](std::string&) {
             // The line is added behind the existing key, so one key faces a threshold of 2. If
             // the example came with a second key, the threshold would no longer be too high.
             testhost::writeFile(keys, testhost::readFile(keys) + "threshold=2\n");
         },
         "the trusted keys " + keys + " give the threshold 2, above the 1 key(s) they hold"},
        {"a working directory that is a file",
         [&](std::string&) {
             // A directory at this path would block the write, so it is removed first; remove_all
             // does nothing if there is none.
             fs::remove_all(install + "/work");
             testhost::writeFile(install + "/work", "a file");
         },
         "the working directory " + install + "/work: it is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new copy, so a removed tool or a replaced key file does not
        // carry over into the next one. In the first round there is nothing to remove.
        fs::remove_all(install);
        fs::copy(example, install, fs::copy_options::recursive);
        std::string ini = testhost::readFile(install + "/zkhost.ini");
        // The copy has to name the built plug-ins by their own path. This precedes the case's
        // change, and the file is written only after both.
        zkhosttest::setIniKey(ini, "PluginDirectory", kPlugins);
        c.arrange(ini);
        testhost::writeFile(install + "/zkhost.ini", ini);
        Outcome r = run("--config " + install + "/zkhost.ini status");
        // Expected in every case: a problem is reported in addition to the normal status, not in
        // place of it.
        EXPECT_NE(r.out.find("UpdateService\ncheck completed: no\nupdating: no\n"),
                  std::string::npos)
            << r.out;
        if (c.problem.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(r.out.find("cannot be checked"), std::string::npos) << r.out;
            // Of the installed components only "utility" is read: a large installation would
            // otherwise cost a status a second, and a broken file is not even noticed.
            EXPECT_EQ(r.out.find("broken"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.exitCode, 9) << r.out;
            // The problem has to follow the heading directly, indented by two spaces, so it must
            // be the first one listed. Text after it is allowed, which lets a case give only the
            // beginning.
            EXPECT_NE(r.out.find("This installation cannot be checked or updated:\n  " + c.problem),
                      std::string::npos)
                << r.out;
        }
    }
}

}  // namespace
