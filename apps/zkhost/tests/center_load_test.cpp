// What an update center under the load of many installations relies on, against real nginx:
// conditional checks answered 304 from the copies an installation kept, Retry-After honoured and
// overridden, the phased rollout, release notes, and a center seen at every step of its upload.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/zkhost/run_command.h"
#include "testing/zkhost/run_report_check.h"
#include "trust/statement.h"

namespace {

namespace fs = std::filesystem;
using zkhosttest::Outcome;
using zkhosttest::runCommand;

const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenters = std::string(ZK_SOURCE_DIR) + "/examples/center";
const std::string kKey = std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key";

// A server that answers the version list with a status and a Retry-After value (none: "").
std::string answering(const std::string& center, int status, const std::string& retryAfter) {
    return "location = /" + center + "/simpleversion.rar { " +
           (retryAfter.empty() ? std::string()
                               : "add_header Retry-After \"" + retryAfter + "\" always; ") +
           "return " + std::to_string(status) + "; }\n";
}

std::string httpDate(int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return buffer;
}

class CenterLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        // The Retry-After cases: seconds, an HTTP date, a value that is neither, none, a wait
        // far past the longest one a check keeps, and a 429.
        std::string directives = answering("busy", 503, "120") +
                                 answering("dated", 503, httpDate(std::time(nullptr) + 600)) +
                                 answering("garbled", 503, "soon") + answering("plain", 503, "") +
                                 answering("far", 503, "99999999") +
                                 answering("limited", 429, "60");
        httptest::NginxOptions options;
        options.serverDirectives = directives;
        nginx_ = new httptest::NginxServer(www_->path(), options);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete www_;
    }

    void SetUp() override {
        ASSERT_TRUE(nginx_->started()) << nginx_->error();
        install_ = std::make_unique<testhost::TempDir>();
        fs::copy(kInstall, install_->path(), fs::copy_options::recursive);
    }

    // Publishes `source` signed into the center `name` (over what is there). Its three files
    // get the times of a publication a minute after the last one: nginx's validators have
    // seconds, and a test publishes several times a second.
    void publish(const std::string& source, const std::string& name,
                 const std::string& options = std::string()) {
        Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar --sign " + kKey +
                               " " + options + " " + source + " " + www_->path() + "/" + name);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        published_ += std::chrono::minutes(1);
        for (const char* file : {"simpleversion.rar", "simpleversion.rar.minisig", "registry.rar"})
            fs::last_write_time(www_->path() + "/" + name + "/" + file, published_);
    }
    // The configuration with the update centers `centers`, in this order.
    std::string configFor(const std::vector<std::string>& centers) {
        std::string ini = zkhosttest::withCenter(testhost::readFile(install_->file("zkhost.ini")),
                                                 nginx_->url("/" + centers[0]),
                                                 std::string(ZK_BINARY_DIR) + "/plugins");
        EXPECT_NE(ini, "");
        for (size_t i = 1; i < centers.size(); ++i) {
            const std::string url = nginx_->url("/" + centers[i]);
            ini.insert(ini.find("[Resources/updateservice]"),
                       "[UpdateCenter" + std::to_string(i + 1) + "]\nSimpleVersionUrl=" + url +
                           "/simpleversion.rar\nRegistryUrl=" + url + "/registry.rar\n\n");
        }
        const std::string path = install_->file("check.ini");
        testhost::writeFile(path, ini);
        return path;
    }
    Outcome run(const std::string& command, const std::vector<std::string>& centers) {
        return runCommand(kBin + "/zkhost --config " + configFor(centers) + " --timeout 60 " +
                          command);
    }
    // The report as the service's reader reads it (report() checks it against the schema too,
    // with two python3 processes: too slow for hundreds of checks).
    zkreport::RunReport readReport() {
        zkreport::RunReport read;
        std::string error;
        EXPECT_TRUE(zkreport::fromJson(
            testhost::readFile(zkreport::reportPath(install_->file("work"))), &read, &error))
            << error;
        return read;
    }
    zkreport::RunReport report() {
        zkreport::RunReport read;
        const std::string problem = zkhosttest::readRunReport(install_->file("work"), &read);
        EXPECT_EQ(problem, "");
        return read;
    }
    // How many requests of `path` nginx answered with `status`.
    int answered(const std::string& path, int status) {
        std::istringstream lines(nginx_->accessLog());
        std::string line;
        int count = 0;
        const std::string wanted = "GET " + path + " HTTP/1.1 " + std::to_string(status) + " ";
        while (std::getline(lines, line))
            count += line.rfind(wanted, 0) == 0 ? 1 : 0;
        return count;
    }
    std::string log() { return testhost::readFile(install_->file("work/zkhost.log")); }

    static testhost::TempDir* www_;
    static httptest::NginxServer* nginx_;
    static fs::file_time_type published_;
    std::unique_ptr<testhost::TempDir> install_;
};

testhost::TempDir* CenterLoad::www_ = nullptr;
httptest::NginxServer* CenterLoad::nginx_ = nullptr;
fs::file_time_type CenterLoad::published_ =
    fs::file_time_type::clock::now() - std::chrono::hours(24);

// The three files of a check and the statuses nginx gave each, in the access log.
struct Answers {
    int list = 0, signature = 0, registry = 0;
};

TEST_F(CenterLoad, AnUnchangedCenterIsAnswered304AndAChangedOrLostCopyIsFetchedWhole) {
    publish(kCenters + "/v2", "cond");
    const std::vector<std::string> center{"cond"};
    auto counted = [&](int status) {
        return Answers{answered("/cond/simpleversion.rar", status),
                       answered("/cond/simpleversion.rar.minisig", status),
                       answered("/cond/registry.rar", status)};
    };

    auto extractions = [&] {
        const std::string text = log();
        int count = 0;
        for (size_t at = text.find("extractFile result:"); at != std::string::npos;
             at = text.find("extractFile result:", at + 1))
            ++count;
        return count;
    };
    Outcome first = run("check", center);
    ASSERT_EQ(first.exitCode, 1) << first.out << log();
    const int extractedBefore = extractions();
    EXPECT_EQ(extractedBefore, 2);
    const zkreport::RunReport firstReport = report();
    EXPECT_EQ(counted(200).registry, 1);

    // Unchanged: every file answered 304, the same outcome and report, no extraction at all.
    Outcome second = run("check", center);
    ASSERT_EQ(second.exitCode, 1) << second.out << log();
    EXPECT_EQ(second.out, first.out);
    Answers notModified = counted(304);
    EXPECT_EQ(notModified.list, 1);
    EXPECT_EQ(notModified.signature, 1);
    EXPECT_EQ(notModified.registry, 1);
    const zkreport::RunReport secondReport = report();
    ASSERT_EQ(secondReport.components.size(), firstReport.components.size());
    for (size_t i = 0; i < firstReport.components.size(); ++i) {
        EXPECT_EQ(secondReport.components[i].id, firstReport.components[i].id);
        EXPECT_EQ(secondReport.components[i].after, firstReport.components[i].after);
        EXPECT_EQ(secondReport.components[i].outcome, firstReport.components[i].outcome);
    }
    ASSERT_EQ(secondReport.servers.size(), 1u);
    EXPECT_EQ(secondReport.servers[0].unchanged,
              (std::vector<std::string>{"simpleversion", "simpleversion.minisig", "registry"}));
    EXPECT_EQ(extractions(), extractedBefore) << "an unchanged center is extracted again";

    // A kept copy that is gone, or damaged: the 304 is not taken, the file is fetched whole.
    struct Lost {
        std::string file;
        std::string path;
        bool remove;
    };
    for (const Lost& lost : {Lost{"1.rar", "/cond/registry.rar", true},
                             Lost{"0.rar", "/cond/simpleversion.rar", false},
                             Lost{"0.rar.minisig", "/cond/simpleversion.rar.minisig", true}}) {
        SCOPED_TRACE(lost.file);
        const std::string kept = install_->file("work/" + lost.file);
        const int whole = answered(lost.path, 200);
        if (lost.remove) {
            fs::remove(kept);
        } else {
            std::string bytes = testhost::readFile(kept);
            bytes[bytes.size() / 2] ^= 0x40;
            testhost::writeFile(kept, bytes);
        }
        Outcome r = run("check", center);
        EXPECT_EQ(r.exitCode, 1) << r.out << log();
        EXPECT_EQ(r.out, first.out);
        EXPECT_EQ(answered(lost.path, 200), whole + 1);
        EXPECT_NE(log().find("The kept copy " + kept), std::string::npos);
    }

    // The extracted registry changed by hand (a file removed, one added): it is extracted again
    // from the kept archive, though the server answered 304.
    for (const bool add : {false, true}) {
        SCOPED_TRACE(add ? "a file added" : "a file removed");
        const fs::path registryDirectory = install_->file("work/registry");
        if (add)
            testhost::writeFile(install_->file("work/registry/extra.component"),
                                "<Component Type=\"Data\" ID=\"extra\" Version=\"1.0.0.0\"/>");
        else
            fs::remove(fs::directory_iterator(registryDirectory)->path());
        const int extractedNow = extractions();
        const int registryKept = answered("/cond/registry.rar", 304);
        Outcome damaged = run("check", center);
        EXPECT_EQ(damaged.exitCode, 1) << damaged.out << log();
        EXPECT_EQ(damaged.out, first.out);
        EXPECT_EQ(answered("/cond/registry.rar", 304), registryKept + 1);
        EXPECT_EQ(extractions(), extractedNow + 1);
        EXPECT_FALSE(fs::exists(install_->file("work/registry/extra.component")));
    }

    // A changed center: fetched whole, and what it offers now is found.
    const std::string changed = www_->path() + "/cond-src";
    fs::copy(kCenters + "/v2", changed, fs::copy_options::recursive);
    std::string docs = testhost::readFile(changed + "/registry/docs.component");
    docs.replace(docs.find("Version=\"1.0.1.0\""), 17, "Version=\"1.0.2.0\"");
    testhost::writeFile(changed + "/registry/docs.component", docs);
    publish(changed, "cond");
    const Answers before = counted(200);
    Outcome after = run("check", center);
    EXPECT_EQ(after.exitCode, 1) << after.out << log();
    EXPECT_NE(after.out.find("docs: installed 1.0.0.0, available 1.0.2.0"), std::string::npos)
        << after.out;
    const Answers now = counted(200);
    EXPECT_EQ(now.list, before.list + 1);
    EXPECT_EQ(now.signature, before.signature + 1);
    EXPECT_EQ(now.registry, before.registry + 1);
    EXPECT_TRUE(report().servers[0].unchanged.empty());

    // A registry changed under the validators of the kept one (published again within the
    // second, at the same size: nginx's ETag and Last-Modified are the same): the 304 is
    // refused by the signed statement's digest and the registry is fetched whole.
    const std::string registry = www_->path() + "/cond/registry.rar";
    const auto keptTime = fs::last_write_time(registry);
    const auto keptSize = fs::file_size(registry);
    docs.replace(docs.find("Version=\"1.0.2.0\""), 17, "Version=\"1.0.3.0\"");
    testhost::writeFile(changed + "/registry/docs.component", docs);
    publish(changed, "cond");
    ASSERT_EQ(fs::file_size(registry), keptSize) << "the case needs a registry of the same size";
    fs::last_write_time(registry, keptTime);
    const int registryWhole = answered("/cond/registry.rar", 200);
    const int registryKept = answered("/cond/registry.rar", 304);
    Outcome stale = run("check", center);
    EXPECT_EQ(stale.exitCode, 1) << stale.out << log();
    EXPECT_NE(stale.out.find("docs: installed 1.0.0.0, available 1.0.3.0"), std::string::npos)
        << stale.out;
    EXPECT_EQ(answered("/cond/registry.rar", 304), registryKept + 1);
    EXPECT_EQ(answered("/cond/registry.rar", 200), registryWhole + 1);
    EXPECT_NE(log().find("does not pass as the current center"), std::string::npos) << log();

    // And the update installs from what the checks kept.
    Outcome update = runCommand("xvfb-run -a " + kBin + "/zkhost --config " +
                                install_->file("check.ini") + " --timeout 60 update");
    EXPECT_EQ(update.exitCode, 0) << update.out << log();
    EXPECT_NE(update.out.find("docs: 1.0.0.0 -> 1.0.3.0"), std::string::npos) << update.out;
}

TEST_F(CenterLoad, RetryAfterIsHonouredUntilItsTimeAndForceOverridesIt) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    struct Case {
        std::string center;
        bool kept;       // a retry time is kept
        int64_t lowest;  // its bounds from now
        int64_t highest;
        std::string cause;  // the first check's cause
    };
    const int64_t day = 24 * 60 * 60;
    for (const Case& c : {Case{"busy", true, 110, 130, "server.retry-later"},
                          Case{"dated", true, 590, 610, "server.retry-later"},
                          Case{"limited", true, 50, 70, "server.retry-later"},
                          Case{"far", true, day - 10, day + 10, "server.retry-later"},
                          Case{"garbled", false, 0, 0, "server.http-status"},
                          Case{"plain", false, 0, 0, "server.http-status"}}) {
        SCOPED_TRACE(c.center);
        SetUp();
        const std::string path = "/" + c.center + "/simpleversion.rar";
        const int status = c.center == "limited" ? 429 : 503;
        const int asked = answered(path, status);
        Outcome r = run("check", {c.center});
        EXPECT_EQ(r.exitCode, 2) << r.out;
        zkreport::RunReport first = report();
        EXPECT_EQ(first.cause.name(), c.cause);
        EXPECT_EQ(first.cause.httpStatus, status);
        EXPECT_EQ(answered(path, status), asked + 1);
        if (!c.kept) {
            EXPECT_EQ(first.retryAfter, "");
            r = run("check", {c.center});
            EXPECT_EQ(answered(path, status), asked + 2) << "contacted again at once";
            continue;
        }
        int64_t until = 0;
        ASSERT_TRUE(zktrust::parseUtcTime(first.retryAfter, until)) << first.retryAfter;
        EXPECT_GE(until, now + c.lowest);
        EXPECT_LE(until, now + c.highest + 60);
        EXPECT_NE(r.out.find("after " + first.retryAfter), std::string::npos) << r.out;

        // Before that time the server is not contacted, and the check says until when.
        r = run("check", {c.center});
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_EQ(answered(path, status), asked + 1);
        EXPECT_EQ(report().cause.name(), "run.retry-later");
        EXPECT_EQ(report().retryAfter, first.retryAfter);
        EXPECT_NE(r.out.find("Not contacted: the update center " + nginx_->url(path) +
                             " asked not to be contacted before " + first.retryAfter),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("the next check contacts the update center after " + first.retryAfter +
                             " (--force contacts it now)"),
                  std::string::npos)
            << r.out;

        // --force contacts it all the same.
        r = run("check --force", {c.center});
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_EQ(answered(path, status), asked + 2);
    }
}

TEST_F(CenterLoad, AServerThatAskedForTimeIsSkippedAndTheNextOneAnswers) {
    publish(kCenters + "/v2", "mirror");
    const int asked = answered("/busy/simpleversion.rar", 503);
    Outcome r = run("check", {"busy", "mirror"});
    EXPECT_EQ(r.exitCode, 1) << r.out << log();
    EXPECT_EQ(answered("/busy/simpleversion.rar", 503), asked + 1);
    // The next check goes to the mirror alone, and a completed check keeps the busy one's time.
    r = run("check", {"busy", "mirror"});
    EXPECT_EQ(r.exitCode, 1) << r.out << log();
    EXPECT_EQ(answered("/busy/simpleversion.rar", 503), asked + 1);
    const zkreport::RunReport second = report();
    ASSERT_EQ(second.servers.size(), 2u);
    EXPECT_EQ(second.servers[0].cause.name(), "run.retry-later");
    EXPECT_TRUE(second.servers[1].succeeded);
}

// 200 fresh installations against a center released to 25 %: about a quarter see the update
// (between 30 and 70), each the same on every check; raised to 50 %, every one of them still
// sees it, and more do. A held-back installation's update leaves the component, --force takes
// it.
TEST_F(CenterLoad, APhasedRolloutReleasesToAStableShareThatOnlyGrows) {
    // The share is a statement key: signed, and a percentage.
    for (const std::string& options :
         {std::string("--rollout 25"), "--sign " + kKey + " --rollout 101",
          "--sign " + kKey + " --rollout ten"}) {
        Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar " + options +
                               " " + kCenters + "/v2 " + www_->path() + "/rollout-refused");
        EXPECT_EQ(r.exitCode, 2) << options << ": " << r.out;
        EXPECT_NE(r.out.find("--rollout"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(www_->path() + "/rollout-refused"));
    publish(kCenters + "/v2", "rollout", "--rollout 25");
    const std::string idFile = install_->file("work/installation-id");
    auto registryFetched = [&] {
        return answered("/rollout/registry.rar", 200) + answered("/rollout/registry.rar", 304);
    };
    auto sees = [&](bool* held) {
        const int registryBefore = registryFetched();
        Outcome r = run("check", {"rollout"});
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.out << log();
        const zkreport::RunReport checked = readReport();
        EXPECT_GE(checked.rolloutPercent, 25);
        EXPECT_GE(checked.rolloutBucket, 0);
        const zkreport::ComponentRecord* zkapp = zkhosttest::componentOf(checked, "zkapp");
        EXPECT_NE(zkapp, nullptr);
        *held = zkapp && zkapp->outcome == "held-back";
        // What is held back costs the center no registry.
        EXPECT_EQ(registryFetched() > registryBefore, !*held);
        const bool released = r.exitCode == 1;
        EXPECT_EQ(released, zkapp && zkapp->outcome == "newer") << r.out;
        EXPECT_EQ(!released, r.out.find("zkapp: installed 1.0.0.0, available 1.1.0.0 (update "
                                        "--force zkapp takes it)") != std::string::npos)
            << r.out;
        return released;
    };
    std::vector<std::pair<std::string, bool>> installations;
    for (int i = 0; i < 200; ++i) {
        fs::remove(idFile);  // a fresh installation draws its id at its first check
        bool held = false;
        const bool released = sees(&held);
        EXPECT_NE(released, held);
        installations.emplace_back(testhost::readFile(idFile), released);
        bool again = false;
        EXPECT_EQ(sees(&again), released) << "a second check answers otherwise";
    }
    int released = 0;
    std::set<std::string> ids;
    for (const auto& installation : installations) {
        released += installation.second ? 1 : 0;
        ids.insert(installation.first);
    }
    EXPECT_EQ(ids.size(), 200u) << "installation ids drawn twice";
    EXPECT_GE(released, 30);
    EXPECT_LE(released, 70);

    // Raised to 50 % by a re-signed center: the first ones keep it, more get it.
    Outcome r = runCommand(kBin + "/zkpublish resign " + www_->path() + "/rollout --sign " + kKey +
                           " --rollout 50");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    int releasedAtHalf = 0;
    std::string heldId;
    for (const auto& installation : installations) {
        testhost::writeFile(idFile, installation.first);
        bool held = false;
        const bool now = sees(&held);
        if (installation.second) {
            EXPECT_TRUE(now) << "released at 25 %, held back at 50 %: " << installation.first;
        }
        releasedAtHalf += now ? 1 : 0;
        if (!now)
            heldId = installation.first;
    }
    EXPECT_GT(releasedAtHalf, released);
    EXPECT_LT(releasedAtHalf, 200);

    // A held-back installation: update leaves zkapp, update --force zkapp takes it.
    ASSERT_FALSE(heldId.empty());
    testhost::writeFile(idFile, heldId);
    bool held = false;
    EXPECT_FALSE(sees(&held));
    const zkreport::RunReport heldReport = report();  // against the schema
    EXPECT_EQ(heldReport.rolloutPercent, 50);
    EXPECT_GE(heldReport.rolloutBucket, 50);
    const std::string update = "xvfb-run -a " + kBin + "/zkhost --config " +
                               install_->file("check.ini") + " --timeout 60 update";
    r = runCommand(update);
    EXPECT_EQ(r.exitCode, 0) << r.out << log();
    EXPECT_EQ(r.out.find("zkapp: 1.0.0.0 -> 1.1.0.0"), std::string::npos) << r.out;
    r = runCommand(update + " zkapp");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("zkapp is held back from this installation by the phased rollout"),
              std::string::npos)
        << r.out;
    r = runCommand(update + " --force zkapp");
    EXPECT_EQ(r.exitCode, 0) << r.out << log();
    EXPECT_NE(r.out.find("zkapp: 1.0.0.0 -> 1.1.0.0"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(install_->file("work/forced-updates")));
}

// Release notes of the newer components, from the signed registry: printed under each one by
// check and held in the report, also by a check answered 304; zkpublish refuses notes it cannot
// publish.
TEST_F(CenterLoad, ReleaseNotesArePrintedUnderEachNewerComponentAndKeptInTheReport) {
    const std::string source = www_->path() + "/notes-src";
    fs::copy(kCenters + "/v2", source, fs::copy_options::recursive);
    fs::create_directory(source + "/notes");
    const std::string notes = "Starts faster.\nNo more crash on exit \xc3\xa0 la fin.\n";
    testhost::writeFile(source + "/notes/zkapp.txt", notes);
    publish(source, "notes");
    for (int round = 0; round < 2; ++round) {  // the second answered 304, nothing extracted
        SCOPED_TRACE(round);
        Outcome r = run("check", {"notes"});
        EXPECT_EQ(r.exitCode, 1) << r.out << log();
        EXPECT_NE(r.out.find("  zkapp: installed 1.0.0.0, available 1.1.0.0\n    Release notes:\n"
                             "      Starts faster.\n      No more crash on exit"),
                  std::string::npos)
            << r.out;
        const zkreport::RunReport checked = report();
        const zkreport::ComponentRecord* zkapp = zkhosttest::componentOf(checked, "zkapp");
        ASSERT_NE(zkapp, nullptr);
        EXPECT_EQ(zkapp->releaseNotes, notes);
        const zkreport::ComponentRecord* docs = zkhosttest::componentOf(checked, "docs");
        ASSERT_NE(docs, nullptr);
        EXPECT_EQ(docs->releaseNotes, "");
    }
    EXPECT_EQ(answered("/notes/registry.rar", 304), 1);

    struct Bad {
        std::string name;
        std::string content;
        std::string problem;
    };
    for (const Bad& bad :
         {Bad{"nothere.txt", "x", "release notes of \"nothere\", which is no component"},
          Bad{"docs.md", "x", "not a <component id>.txt file of release notes"},
          Bad{"docs.txt", std::string(64 * 1024 + 1, 'x'), "longer than 65536 bytes"},
          Bad{"docs.txt", "caf\xe9\n", "not UTF-8 text"}}) {
        SCOPED_TRACE(bad.name);
        testhost::writeFile(source + "/notes/" + bad.name, bad.content);
        Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar " + source + " " +
                               www_->path() + "/notes-bad");
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.out.find(source + "/notes/" + bad.name + ": " + bad.problem), std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(www_->path() + "/notes-bad"));
        fs::remove(source + "/notes/" + bad.name);
    }
}

// What an installation has installed: for each registry file (its name gives the id and the
// version), the content of each of its artifact files, found where the file says it is. Where
// a run put files that nothing uses (a store directory of a run that failed) does not count.
std::map<std::string, std::map<std::string, std::string>> installedState(const std::string& root) {
    std::map<std::string, std::map<std::string, std::string>> state;
    for (const auto& entry : fs::directory_iterator(root + "/registry")) {
        const std::string text = testhost::readFile(entry.path().string());
        auto& files = state[entry.path().filename().string()];
        for (size_t at = text.find("Location=\""); at != std::string::npos;
             at = text.find("Location=\"", at + 1)) {
            const size_t start = at + 10;
            const std::string location = text.substr(start, text.find('"', start) - start);
            const size_t directory = text.find("Directory=\"", start);
            const size_t from = directory + 11;
            const std::string where = text.substr(from, text.find('"', from) - from);
            files[location] = testhost::readFile(root + "/" + where + "/" + location);
        }
    }
    return state;
}

// A new center uploaded over the old one file by file, as a CDN or an object store receives it:
// at every step an update installs the old center whole, the new one whole, or nothing with its
// cause; never a mix. In the documented order (artifacts, registry, version list, signature
// last) and in wrong ones.
TEST_F(CenterLoad, AtEveryStepOfAnUploadAnUpdateInstallsOneCenterWholeOrNothing) {
    // The new center: zkapp and docs newer, each with a changed artifact.
    const std::string source = www_->path() + "/v3-src";
    fs::copy(kCenters + "/v2", source, fs::copy_options::recursive);
    auto change = [&](const std::string& file, const std::string& from, const std::string& to) {
        std::string text = testhost::readFile(source + "/" + file);
        ASSERT_NE(text.find(from), std::string::npos) << file;
        text.replace(text.find(from), from.size(), to);
        testhost::writeFile(source + "/" + file, text);
    };
    change("registry/zkapp.component", "Version=\"1.1.0.0\"", "Version=\"1.2.0.0\"");
    change("registry/docs.component", "Version=\"1.0.1.0\"", "Version=\"1.0.2.0\"");
    change("registry/artifacts.artifactlist", "Revision=\"2\" Location=\"bin/zkapp\"",
           "Revision=\"3\" Location=\"bin/zkapp\"");
    change("registry/artifacts.artifactlist", "Revision=\"2\" Location=\"share/docs/manual.txt\"",
           "Revision=\"3\" Location=\"share/docs/manual.txt\"");
    testhost::writeFile(source + "/files/bin/zkapp",
                        testhost::readFile(source + "/files/bin/zkapp") + "\n# 1.2\n");
    testhost::writeFile(source + "/files/share/docs/manual.txt", "The manual of 1.0.2.0.\n");
    publish(kCenters + "/v2", "upload-old");
    // The same output's next publication: its serial follows the old one's.
    fs::copy(www_->path() + "/upload-old", www_->path() + "/upload-new",
             fs::copy_options::recursive);
    publish(source, "upload-new");

    using State = std::map<std::string, std::map<std::string, std::string>>;
    const State nothing = installedState(install_->path());
    auto updateFrom = [&](const std::string& center, Outcome* outcome) {
        SetUp();  // a fresh installation
        *outcome = runCommand("xvfb-run -a " + kBin + "/zkhost --config " + configFor({center}) +
                              " --timeout 60 update");
        return installedState(install_->path());
    };
    Outcome r;
    const State oldWhole = updateFrom("upload-old", &r);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const State newWhole = updateFrom("upload-new", &r);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_NE(r.out.find("zkapp: 1.0.0.0 -> 1.2.0.0"), std::string::npos) << r.out;
    ASSERT_NE(oldWhole, newWhole);

    // The files of the new center a client reads, in the documented order.
    std::vector<std::string> artifacts;
    const std::string newCenter = www_->path() + "/upload-new";
    for (const auto& entry : fs::recursive_directory_iterator(newCenter)) {
        const std::string relative = fs::relative(entry.path(), newCenter).string();
        if (entry.is_regular_file() && relative != "simpleversion.rar" &&
            relative != "simpleversion.rar.minisig" && relative != "registry.rar" &&
            relative.rfind("zkpublish.", 0) != 0)
            artifacts.push_back(relative);
    }
    std::sort(artifacts.begin(), artifacts.end());
    std::vector<std::string> documented = artifacts;
    for (const char* last : {"registry.rar", "simpleversion.rar", "simpleversion.rar.minisig"})
        documented.push_back(last);
    auto moved = [](std::vector<std::string> order, const std::string& file, size_t to) {
        order.erase(std::find(order.begin(), order.end(), file));
        order.insert(order.begin() + static_cast<long>(to), file);
        return order;
    };
    const std::map<std::string, std::vector<std::string>> orders = {
        {"documented", documented},
        {"signature first", moved(documented, "simpleversion.rar.minisig", 0)},
        {"version list first", moved(documented, "simpleversion.rar", 0)},
        {"registry first", moved(documented, "registry.rar", 0)},
        {"artifacts last",
         moved(moved(moved(documented, "registry.rar", 0), "simpleversion.rar", 1),
               "simpleversion.rar.minisig", 2)},
    };
    for (const auto& [name, order] : orders) {
        SCOPED_TRACE(name);
        const std::string served = www_->path() + "/upload";
        fs::remove_all(served);
        fs::copy(www_->path() + "/upload-old", served, fs::copy_options::recursive);
        std::set<std::string> outcomes;
        for (size_t step = 0; step <= order.size(); ++step) {
            SCOPED_TRACE(step == 0 ? std::string("before the upload") : "after " + order[step - 1]);
            if (step > 0) {
                const std::string to = served + "/" + order[step - 1];
                fs::create_directories(fs::path(to).parent_path());
                fs::copy_file(newCenter + "/" + order[step - 1], to,
                              fs::copy_options::overwrite_existing);
            }
            const State installed = updateFrom("upload", &r);
            if (installed == oldWhole) {
                EXPECT_EQ(r.exitCode, 0) << r.out;
                outcomes.insert("old");
            } else if (installed == newWhole) {
                EXPECT_EQ(r.exitCode, 0) << r.out;
                outcomes.insert("new");
            } else {
                EXPECT_EQ(installed, nothing) << "a mix was installed: " << r.out;
                EXPECT_TRUE(r.exitCode == 2 || r.exitCode == 4) << r.out;
                const zkreport::RunReport failed = readReport();
                EXPECT_TRUE(failed.cause.failed()) << r.out;
                outcomes.insert("refused: " + failed.cause.name());
            }
        }
        // Whatever the order, it starts with the old center and ends with the new one.
        EXPECT_TRUE(outcomes.count("old"));
        EXPECT_TRUE(outcomes.count("new"));
        std::string seen;
        for (const std::string& outcome : outcomes)
            seen += outcome + "; ";
        std::printf("%s: %s\n", name.c_str(), seen.c_str());
    }
}

}  // namespace
