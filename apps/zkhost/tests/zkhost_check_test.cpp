// zkhost check against real update centers: published with zkpublish, served by nginx.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rar_writer.h"
#include "testing/http/loopback.h"
#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/zkhost/loaded_objects.h"
#include "testing/zkhost/run_command.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenters = std::string(ZK_SOURCE_DIR) + "/examples/center";

using zkhosttest::Outcome;
using zkhosttest::runCommand;

// What a check and an update print where no key is trusted.
const std::string kNotVerified =
    "Warning!!! No trusted key (resource \"trusted.pub\" of \"updateservice\"): the update "
    "center's files are not verified";

class ZkhostCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        for (const char* version : {"v1", "v2"}) {
            Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar " + kCenters +
                                   "/" + version + " " + www_->path() + "/" + version);
            ASSERT_EQ(r.exitCode, 0) << r.out;
        }
        // v2 without the archive of the application's program.
        Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar " + kCenters +
                               "/v2 " + www_->path() + "/broken");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        fs::remove(www_->path() + "/broken/bin/zkapp.rar");
        // v2 whose newer "docs" is a beta: the service keeps only release components here.
        const std::string beta = www_->path() + "/beta-src";
        fs::copy(kCenters + "/v2", beta, fs::copy_options::recursive);
        std::string docs = testhost::readFile(beta + "/registry/docs.component");
        docs.replace(docs.find("Status="), 0, "ReleaseType=\"Beta\" ");
        testhost::writeFile(beta + "/registry/docs.component", docs);
        r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar " + beta + " " +
                       www_->path() + "/beta");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // v2 whose version list also names a component with a newline in its id, which the
        // service skips (its registry does not have it either).
        fs::copy(www_->path() + "/v2", www_->path() + "/hostile", fs::copy_options::recursive);
        zkrar::RarWriter list;
        ASSERT_TRUE(list.create(www_->path() + "/hostile/simpleversion.rar"));
        ASSERT_TRUE(list.addData("simpleversion",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Components>\n"
                                 " <Component ID=\"docs\" Version=\"1.0.1.0\"/>\n"
                                 " <Component ID=\"evil&#10;id\" Version=\"9.0.0.0\"/>\n"
                                 " <Component ID=\"utility\" Version=\"1.0.0.0\"/>\n"
                                 " <Component ID=\"zkapp\" Version=\"1.1.0.0\"/>\n"
                                 "</Components>\n"));
        ASSERT_TRUE(list.close()) << list.error();
        // Centers whose version list or registry the service reads but cannot use.
        const auto archive = [](const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& files) {
            zkrar::RarWriter writer;
            ASSERT_TRUE(writer.create(path));
            for (const auto& [name, content] : files)
                ASSERT_TRUE(writer.addData(name, content));
            ASSERT_TRUE(writer.close()) << writer.error();
        };
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        for (const char* name : {"other-root", "empty-list", "nothing-kept", "no-artifact-list"})
            fs::copy(www_->path() + "/v2", www_->path() + "/" + name, fs::copy_options::recursive);
        archive(www_->path() + "/other-root/simpleversion.rar",
                {{"simpleversion", xml + "<Other/>\n"}});
        archive(www_->path() + "/empty-list/simpleversion.rar",
                {{"simpleversion", xml + "<Components/>\n"}});
        const std::string betaDocs = testhost::readFile(beta + "/registry/docs.component");
        archive(www_->path() + "/nothing-kept/registry.rar",
                {{"registry/artifacts.artifactlist",
                  testhost::readFile(kCenters + "/v2/registry/artifacts.artifactlist")},
                 {"registry/docs.component", betaDocs}});
        archive(www_->path() + "/no-artifact-list/registry.rar",
                {{"registry/docs.component",
                  testhost::readFile(kCenters + "/v2/registry/docs.component")}});
        nginx_ = new httptest::NginxServer(www_->path());
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete www_;
    }

    void SetUp() override {
        ASSERT_TRUE(nginx_->started()) << nginx_->error();
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
        // These centers are unsigned: the copy trusts no key (the signed paths have their own
        // tests).
        fs::remove(install_.path() + "/resources/updateservice/trusted.pub");
    }

    // The example installation's configuration with its update center at `center` (a URL
    // prefix), the plug-ins of the build, and the log in the copy's work directory.
    std::string configFor(const std::string& center) {
        const std::string ini =
            zkhosttest::withCenter(testhost::readFile(install_.file("zkhost.ini")), center,
                                   std::string(ZK_BINARY_DIR) + "/plugins");
        EXPECT_NE(ini, "") << "zkhost.ini lacks a key of the center or the plug-ins";
        std::string path = install_.file("check.ini");
        testhost::writeFile(path, ini);
        return path;
    }

    Outcome check(const std::string& center) {
        return runCommand(kBin + "/zkhost --config " + configFor(center) + " --timeout 60 check");
    }
    Outcome update(const std::string& center, const std::string& ids = std::string()) {
        return runCommand(kBin + "/zkhost --config " + configFor(center) + " --timeout 60 update" +
                          ids);
    }

    static testhost::TempDir* www_;
    static httptest::NginxServer* nginx_;
    testhost::TempDir install_;
};

testhost::TempDir* ZkhostCheck::www_ = nullptr;
httptest::NginxServer* ZkhostCheck::nginx_ = nullptr;

// What a check reports is what the service kept, whatever the version list says: the newer
// components (v2), the beta "docs" that the service filters out (beta), an id with a newline
// that the service skips (hostile), nothing newer (v1, where no registry is fetched at all). A
// long timeout waits for the outcome like a short one (the console toolkit's timer counts
// microseconds in an int: it ended a wait of 3600 s at once, and one of 86400 s after 500 s).
// The extraction tool's own lines go to the log, not into the report; that nothing is verified
// (these centers are unsigned) is printed.
TEST_F(ZkhostCheck, ReportsWhatTheServiceFound) {
    const std::string newer =
        "Updates available:\n"
        "  docs: installed 1.0.0.0, available 1.0.1.0\n"
        "  zkapp: installed 1.0.0.0, available 1.1.0.0\n";
    struct Case {
        const char* center;
        int timeout;
        int exitCode;
        std::string report;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"/v2", 60, 1, newer, {}},
        {"/v2", 3600, 1, newer, {}},
        {"/beta",
         60,
         1,
         "Updates available:\n"
         "  zkapp: installed 1.0.0.0, available 1.1.0.0\n",
         {"docs"}},
        {"/hostile", 60, 1, newer, {"evil"}},
        {"/v1", 60, 0, "Up to date: no newer components on the update center.\n", {"available"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.center) + " --timeout " + std::to_string(c.timeout));
        Outcome r = runCommand(kBin + "/zkhost --config " + configFor(nginx_->url(c.center)) +
                               " --timeout " + std::to_string(c.timeout) + " check");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
        for (const std::string& text : c.absent)
            EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        EXPECT_EQ(r.out.find("All OK"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Extracting"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("zkhost: " + kNotVerified + "\n"), std::string::npos) << r.out;
    }
    EXPECT_NE(testhost::readFile(install_.file("work/zkhost.log")).find("All OK"),
              std::string::npos);
    // No registry was fetched for an installation that is up to date.
    EXPECT_EQ(nginx_->accessLog().find("/v1/registry.rar"), std::string::npos);
}

// A whole check (both downloads, both extractions, the registry read, the notification) maps no
// GUI library, also where a display is named: neither zkhost nor the plug-in loads them, as the
// dynamic loader's record of every object it loads shows (LD_DEBUG=files).
TEST_F(ZkhostCheck, ACheckMapsNoGuiLibrary) {
    const char* display = std::getenv("DISPLAY");
    const std::string named = std::string("DISPLAY=") + (display && *display ? display : ":4093");
    const zkhosttest::LoadRecord r = zkhosttest::runRecordingLoads(
        named, kBin + "/zkhost --config " + configFor(nginx_->url("/v2")) + " --timeout 60 check");
    EXPECT_EQ(r.outcome.exitCode, 1) << r.outcome.out;
    // The record is there: it names the plug-in and the extraction tool's libraries.
    EXPECT_NE(r.loaded.find("libupdateservice.so"), std::string::npos);
    EXPECT_NE(r.loaded.find("file=libarchive"), std::string::npos);
    for (const char* gui : zkhosttest::kGuiLibraries)
        EXPECT_EQ(r.loaded.find(gui), std::string::npos) << "a check loads " << gui;
}

// An update without ids updates what the service kept: not the beta "docs" of the version list.
TEST_F(ZkhostCheck, AnUpdateWithoutIdsUpdatesWhatTheServiceFound) {
    Outcome r = update(nginx_->url("/beta"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Updated:\n"
                         "  zkapp: 1.0.0.0 -> 1.1.0.0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("docs"), std::string::npos) << r.out;
}

TEST_F(ZkhostCheck, ReportsAFailureWithItsReason) {
    uint16_t closed = httptest::freeLoopbackPort();
    std::string center = "http://127.0.0.1:" + std::to_string(closed) + "/center";
    Outcome r = check(center);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("The check failed.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Cannot download simpleversion from update center  " + center +
                         "/simpleversion.rar !"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("failed: connection refused by 127.0.0.1 port " + std::to_string(closed)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("zkhost: the log is in " + install_.file("work/zkhost.log")),
              std::string::npos)
        << r.out;
}

// The extraction writes into a working directory that is full (a 256 KiB file system with two
// pages left, which the run's lock file and the downloaded archive take): the tool fails, and so
// does that stage.
TEST_F(ZkhostCheck, AnExtractionIntoAFullWorkingDirectoryFailsTheStage) {
    std::string config = configFor(nginx_->url("/v2"));
    std::string ini = testhost::readFile(config);
    const size_t at = ini.find("\nFile=");
    ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, "File=" + install_.file("zkhost.log"));
    testhost::writeFile(config, ini);
    const std::string work = install_.file("work");
    const std::string script =
        "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 77; "
        "head -c $((248 * 1024)) /dev/zero > \"$1/filler\" || exit 77; "
        "echo == mounted; exec \"$2\" --config \"$3\" --timeout 60 check";
    Outcome r = runCommand("/usr/bin/env unshare --map-root-user --mount /bin/sh -c '" + script +
                           "' sh " + work + " " + kBin + "/zkhost " + config);
    if (r.out.find("== mounted") == std::string::npos)
        GTEST_SKIP() << "cannot mount a small file system here: " << r.out;
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("Cannot extract simpleversion ,  downloaded from update center " +
                         nginx_->url("/v2") + "/simpleversion.rar !"),
              std::string::npos)
        << r.out;
    // The tool's reason follows, on the screen and in the log.
    const std::string cause =
        "Extraction of simpleversion failed: the extraction tool ended with exit code 5 (a file "
        "or the destination cannot be written): unrar: " +
        work + "/0.rar: simpleversion: write error: " + std::strerror(ENOSPC);
    EXPECT_NE(r.out.find("  " + cause + "\n"), std::string::npos) << r.out;
    const std::string log = testhost::readFile(install_.file("zkhost.log"));
    EXPECT_NE(log.find("- " + cause + "\n"), std::string::npos) << log;
}

// Each failure names its cause after the service's own lines, in the report and in the log.
TEST_F(ZkhostCheck, FailuresNameTheirCause) {
    const std::string work = install_.file("work");
    struct Case {
        const char* name;
        std::string center;
        std::function<void()> arrange;
        std::string cause;
    } cases[] = {
        {"not found", nginx_->url("/nowhere"), [] {},
         nginx_->url("/nowhere") + "/simpleversion.rar failed: HTTP status 404 Not Found"},
        {"name not resolved", "http://zk-no-such-host.invalid/center", [] {},
         "failed: name zk-no-such-host.invalid not resolved"},
        {"working directory not a directory", nginx_->url("/v2"),
         [&] {
             fs::remove_all(work);
             testhost::writeFile(work, "a file");
         },
         "failed: cannot create " + work + "/0.rar (Not a directory)"},
        // What the service reads but cannot use.
        {"a version list of another root", nginx_->url("/other-root"), [] {},
         "SimpleVersionFile " + work + "/simpleversion is no version list"},
        {"a version list that names nothing", nginx_->url("/empty-list"), [] {},
         "SimpleVersionFile " + work + "/simpleversion names no component"},
        {"a registry of nothing the service keeps", nginx_->url("/nothing-kept"), [] {},
         "Registry " + work + "/registry offers no component"},
        {"a registry without its artifact list", nginx_->url("/no-artifact-list"), [] {},
         "Registry " + work + "/registry has no artifact list"},
        {"extraction tool not executable", nginx_->url("/v2"),
         [&] { fs::permissions(install_.file("components/0/unrar"), fs::perms(0644)); },
         "Cannot start the update check: the extraction tool " +
             install_.file("components/0/unrar") +
             " of the component \"utility\" cannot be run (Permission denied)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_.path());
        fs::copy(kInstall, install_.path(), fs::copy_options::recursive);
        fs::remove(install_.path() + "/resources/updateservice/trusted.pub");
        std::string config = configFor(c.center);
        std::string ini = testhost::readFile(config);
        const size_t at = ini.find("\nFile=");
        ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, "File=" + install_.file("zkhost.log"));
        testhost::writeFile(config, ini);
        c.arrange();
        Outcome r = runCommand(kBin + "/zkhost --config " + config + " --timeout 60 check");
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_NE(r.out.find(c.cause), std::string::npos) << r.out;
        EXPECT_NE(testhost::readFile(install_.file("zkhost.log")).find(c.cause), std::string::npos);
    }
}

// A fresh installation without its working directory: the check creates it (the log file is
// in it) and completes.
TEST_F(ZkhostCheck, AMissingWorkingDirectoryIsCreated) {
    fs::remove_all(install_.file("work"));
    Outcome r = check(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("Updates available:\n"), std::string::npos) << r.out;
    const std::string log = testhost::readFile(install_.file("work/zkhost.log"));
    EXPECT_NE(log.find("- Created the working directory " + install_.file("work") + "\n"),
              std::string::npos)
        << log;
}

// A line of the service's "network.ini" that it refuses (here a misspelt key) is named, with
// the file and the line, to the user of every command, once, on standard error; the service
// goes on without that line (its lowest speed still applies, the timeout keeps its default) and
// writes the same words to the log.
TEST_F(ZkhostCheck, EveryCommandNamesARefusedLineOfTheNetworkSettings) {
    const std::string file = install_.file("resources/updateservice/network.ini");
    testhost::writeFile(file, "; the downloads\n[Network]\nDownlaodTimeout = 5\nLowSpeedTime=30\n");
    const std::string warning =
        "zkhost: warning: Network settings " + file +
        ":3: unknown key DownlaodTimeout (the keys are DownloadTimeout, UnpackTimeLimit, "
        "LowSpeedLimit, LowSpeedTime, CAFile and Proxy); the line is ignored\n";
    const std::string config = configFor(nginx_->url("/v1"));
    for (const char* command : {"status", "check", "update"}) {
        SCOPED_TRACE(command);
        Outcome r = runCommand(kBin + "/zkhost --config " + config + " --timeout 60 " + command);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        const size_t at = r.out.find(warning);
        EXPECT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos) << r.out;
    }
    const std::string log = testhost::readFile(install_.file("work/zkhost.log"));
    EXPECT_NE(log.find("- " + warning.substr(std::string("zkhost: warning: ").size())),
              std::string::npos)
        << log;
}

// `update ID` for an id the update center does not have is an error that names it, whether the
// check loaded a registry (v2) or found the version list equal to the installation (v1), and
// nothing is updated even when other ids of the request are known.
TEST_F(ZkhostCheck, AnIdTheCenterDoesNotHaveIsAnError) {
    for (const char* center : {"/v2", "/v1"}) {
        SCOPED_TRACE(center);
        Outcome r = update(nginx_->url(center), " zkapp zk-app");
        EXPECT_EQ(r.exitCode, 8) << r.out;
        EXPECT_NE(r.out.find("The update center has no component zk-app.\nNothing was updated.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Up to date"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("has no component zkapp"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("zkhost: the log is in "), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(install_.file("main")));
    }
    // A known id that is up to date is still up to date.
    Outcome r = update(nginx_->url("/v1"), " zkapp");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Up to date: nothing to update.\n"), std::string::npos) << r.out;
}

// A check that cannot start says why at once: on standard error, in the log and in the report;
// so does an update, whose check it is.
TEST_F(ZkhostCheck, ARefusedStartSaysWhyAtOnce) {
    struct Case {
        const char* name;
        std::function<void(ZkhostCheck&, std::string& ini)> arrange;
        std::string reason;
    };
    const std::string install = install_.path();
    auto setKey = [](std::string& ini, const std::string& key, const std::string& value) {
        zkhosttest::setIniKey(ini, key, value);
    };
    const std::vector<Case> cases = {
        {"disabled",
         [&](ZkhostCheck&, std::string& ini) { setKey(ini, "UpdateCheckEnabled", "false"); },
         "Cannot start the update check: it is disabled (Switches/UpdateCheckEnabled=false in "},
        {"blocked",
         [&](ZkhostCheck&, std::string& ini) { setKey(ini, "UpdateCheckBlocked", "true"); },
         "Cannot start the update check: the host blocks it"},
        {"no centers",
         [&](ZkhostCheck&, std::string& ini) {
             ini.erase(ini.find("[UpdateCenter1]"), ini.find("[Resources") - ini.find("[Upd"));
         },
         "Cannot start the update check: the host lists no update center"},
        {"no utility",
         [&](ZkhostCheck&, std::string&) {
             fs::remove(install + "/registry/utility.1.0.0.0.component");
         },
         "Cannot start the update check: the component \"utility\" is not installed"},
        {"no unrar",
         [&](ZkhostCheck&, std::string&) { fs::remove(install + "/components/0/unrar"); },
         "Cannot start the update check: the extraction tool " + install +
             "/components/0/unrar of the component \"utility\" does not exist"},
        {"no registry directory",
         [&](ZkhostCheck&, std::string&) { fs::remove_all(install + "/registry"); },
         "component registry directory " + install + "/registry does not exist"},
        // Loudly: whoever has the installation can sign for its centers.
        {"a secret key among the trusted keys",
         [&](ZkhostCheck&, std::string&) {
             fs::copy_file(std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key",
                           install + "/resources/updateservice/trusted.pub",
                           fs::copy_options::overwrite_existing);
         },
         "Cannot start the update check: the trusted keys " + install +
             "/resources/updateservice/trusted.pub hold a minisign secret key, not a public key: "
             "whoever can read this installation can sign for the update centers it trusts"},
    };
    for (size_t run = 0; run < 2 * cases.size(); ++run) {
        // The update refuses as its check does.
        const Case& c = cases[run / 2];
        const std::string command = run % 2 ? "update" : "check";
        SCOPED_TRACE(std::string(c.name) + ", " + command);
        fs::remove_all(install);
        fs::copy(kInstall, install, fs::copy_options::recursive);
        std::string path = configFor(nginx_->url("/v2"));
        std::string ini = testhost::readFile(path);
        c.arrange(*this, ini);
        testhost::writeFile(path, ini);
        const auto start = std::chrono::steady_clock::now();
        Outcome r = runCommand(kBin + "/zkhost --config " + path + " --timeout 60 " + command);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_NE(r.out.find("The check could not start.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("zkhost: "), std::string::npos) << r.out;
        EXPECT_NE(testhost::readFile(install + "/work/zkhost.log").find(c.reason),
                  std::string::npos);
        EXPECT_NE(r.out.find("zkhost: the log is in " + install + "/work/zkhost.log"),
                  std::string::npos)
            << r.out;
    }
}

TEST_F(ZkhostCheck, UpdatesAndTheNextStartSeesTheNewVersions) {
    Outcome r = update(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (const std::string& line :
         std::vector<std::string>{"artifact bin/zkapp: downloaded and unpacked\n",
                                  "artifact share/zkapp/changes.txt: downloaded and unpacked\n",
                                  "artifact share/docs/manual.txt: downloaded and unpacked\n",
                                  "component docs: installed\n", "component zkapp: installed\n",
                                  "zkhost: " + kNotVerified + "\n",
                                  "Updated:\n"
                                  "  docs: 1.0.0.0 -> 1.0.1.0\n"
                                  "  zkapp: 1.0.0.0 -> 1.1.0.0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(testhost::readFile(install_.file("main")), "components\\3\\bin\\zkapp\n16842752\n");

    r = check(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Up to date"), std::string::npos) << r.out;
    r = update(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Up to date: nothing to update.\n"), std::string::npos) << r.out;
}

TEST_F(ZkhostCheck, ToolkitErrorsOfTheWindowGoToTheLogAndTheUpdateFinishes) {
    // Without its layout the window reports through the toolkit's error log, which in a GUI
    // program would otherwise wait for someone to close a dialog.
    fs::remove(install_.file("resources/updateservice/update.xrc"));
    Outcome r = update(nginx_->url("/v2"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string log = testhost::readFile(install_.file("work/zkhost.log"));
    EXPECT_NE(log.find("- Toolkit error: Missing wxXmlResource::Get()->Load() in OnInit()?\n"),
              std::string::npos)
        << log;
}

TEST_F(ZkhostCheck, AFailedUpdateSaysWhy) {
    Outcome r = update(nginx_->url("/broken"), " zkapp");
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_NE(r.out.find("artifact bin/zkapp: download failed\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("The update failed:\n"
                   "  zkapp: not updated, still 1.0.0.0: download of bin/zkapp failed: HTTP status "
                   "404 Not Found\n"),
        std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(install_.file("main")));
}

// A component is installed when the run commits it: "docs" is unpacked and installed (its
// registry file written), but the run ends before the commit, cancelled by SIGTERM or timed out,
// while the tool hangs on zkapp's archives. Nothing is printed as installed, and nothing is.
TEST_F(ZkhostCheck, NothingIsInstalledBeforeTheCommit) {
    const std::string tool = install_.file("components/0/unrar");
    fs::rename(tool, tool + ".real");
    ASSERT_TRUE(testhost::writeFile(
        tool,
        "#!/bin/sh\ncase \"$3\" in */0.rar|*/1.rar) exec \"$0.real\" \"$@\";; esac\n"
        "grep -q manual.txt \"$3\" && exec \"$0.real\" \"$@\"\nexec sleep 60\n"));
    fs::permissions(tool, fs::perms::owner_all);
    const std::string log = install_.file("work/zkhost.log");
    struct Case {
        const char* name;
        int timeout;
        int signal;  // sent once docs is installed, 0 for none
        int exitCode;
        std::string report;
    };
    const Case cases[] = {
        {"cancelled", 120, SIGTERM, 6, "Cancelled:\n  docs: not updated, still 1.0.0.0\n"},
        {"timed out", 15, 0, 3, "No outcome of the update: it made no progress for 15 seconds.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        const std::string output = install_.file("output.txt");
        const pid_t pid =
            zkhosttest::startCommand("env -u DISPLAY -u WAYLAND_DISPLAY " + kBin +
                                         "/zkhost --config " + configFor(nginx_->url("/v2")) +
                                         " --timeout " + std::to_string(c.timeout) + " update",
                                     output);
        ASSERT_GT(pid, 0);
        // docs is installed into the working directory, waiting for the commit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (testhost::readFile(log).find("Finish write registry file docs") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(testhost::readFile(log).find("Finish write registry file docs"),
                  std::string::npos);
        if (c.signal)
            ::kill(pid, c.signal);
        EXPECT_EQ(zkhosttest::waitForExit(pid, 120), c.exitCode);
        const std::string out = testhost::readFile(output);
        EXPECT_NE(out.find(c.report), std::string::npos) << out;
        EXPECT_EQ(out.find(": installed"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(install_.file("registry/docs.1.0.1.0.component")));
    }
}

// An extraction tool that hangs and ignores the terminate signal does not outlive zkhost when it
// gives up: the tool is killed, and nothing of it is left, not even a zombie.
TEST_F(ZkhostCheck, GivingUpEndsAHangingTool) {
    const std::string tool = install_.file("components/0/unrar");
    const std::string pidFile = install_.file("tool.pid");
    fs::remove(tool);
    ASSERT_TRUE(testhost::writeFile(
        tool, "#!/bin/sh\ntrap '' TERM\necho $$ > " + pidFile + "\nexec sleep 60\n"));
    fs::permissions(tool, fs::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    Outcome r = runCommand(kBin + "/zkhost --config " + configFor(nginx_->url("/v2")) +
                           " --timeout 2 check");
    // Until the output ends: the tool holds zkhost's output open for as long as it lives.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    const std::string text = testhost::readFile(pidFile);
    ASSERT_FALSE(text.empty()) << "the tool never ran: " << r.out;
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    // The system reaps what zkhost left behind as soon as zkhost has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool gone = false;
    while (!(gone = ::kill(pid, 0) != 0 && errno == ESRCH) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "the tool " << pid << " outlived zkhost";
    if (!gone)
        ::kill(pid, SIGKILL);
}

}  // namespace
