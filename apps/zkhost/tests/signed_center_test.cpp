// Signed update centers against real nginx: zkhost on a copy of the example installation, which
// trusts the example key, faced with each attack on a center; and the two paths that install.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/http/nginx_server.h"
#include "testing/testhost/test_host.h"
#include "testing/zkhost/run_command.h"
#include "testing/zkhost/run_report_check.h"
#include "tools/rarwriter/rar_writer.h"
#include "trust/sha256.h"

namespace {

namespace fs = std::filesystem;
using zkhosttest::Outcome;
using zkhosttest::runCommand;

// Runs zkhost as a separate process against update centers served by nginx and judges it by exit
// code, output, log and files left behind. The suite setup builds one web root, deriving most
// centers by copying a published one and spoiling a single thing in it, then starts one server
// that the tests share. Each test works on its own copy of the installation, points a generated
// check.ini at a center by directory name, and starts zkhost on it. Runs on the same copy share
// its work directory, so what one run remembers affects the next; fresh() starts over.
const std::string kBin = std::string(ZK_BINARY_DIR) + "/bin";
const std::string kInstall = std::string(ZK_BINARY_DIR) + "/examples/install";
const std::string kCenters = std::string(ZK_SOURCE_DIR) + "/examples/center";
const std::string kKey = std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.key";
// Expiry for handwritten statements that have to be accepted as still valid, so that expiry does
// not mask the condition under test.
const std::string kFuture = "2099-01-01T00:00:00Z";

// What an installation holds, apart from its work directory: path to content.
std::map<std::string, std::string> installedFiles(const std::string& root) {
    // Keys are relative to `root`, so two snapshots of the same installation can be compared entry
    // by entry, content included. Directories get no entry, which means that an empty new
    // directory goes unnoticed.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // The test is a prefix match at position 0, so it skips everything whose relative path
        // begins with "work", the directory's content included. check.ini is skipped because
        // configFor() writes it after the snapshot was taken.
        if (relative.rfind("work", 0) == 0 || relative == "check.ini" || !entry.is_regular_file())
            continue;
        files[relative] = testhost::readFile(entry.path().string());
    }
    return files;
}

// Builds the text that minisign signs along with the version list. Size and hash are taken from
// the center's registry.rar as it is at the time of the call, so the registry must be in its final
// state first.
std::string registryStatement(const std::string& center, const std::string& serial,
                              const std::string& expires) {
    zktrust::Sha256Digest digest{};
    long long size = 0;
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value;
    // after a failure the statement is still built, and the test is marked as failed.
    EXPECT_TRUE(zktrust::sha256File(center + "/registry.rar", digest, size));
    return "serial=" + serial + " expires=" + expires + " registry-size=" + std::to_string(size) +
           " registry-sha256=" + zktrust::toHex(digest);
}

class SignedCenter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new testhost::TempDir;
        const std::string www = www_->path();
        auto publish = [&](const std::string& source, const std::string& name,
                           const std::string& options) {
            Outcome r = runCommand(kBin + "/zkpublish --file unrar=" + kBin + "/unrar " + options +
                                   " " + source + " " + www + "/" + name);
            ASSERT_EQ(r.exitCode, 0) << name << ": " << r.out;
        };
        auto copy = [&](const std::string& from, const std::string& to) {
            fs::copy(www + "/" + from, www + "/" + to, fs::copy_options::recursive);
        };
        // Re-signs a center's version list with the real minisign and the given statement.
        auto minisign = [&](const std::string& name, const std::string& statement) {
            const std::string list = www + "/" + name + "/simpleversion.rar";
            fs::remove(list + ".minisig");
            Outcome r =
                runCommand("minisign -S -s " + kKey + " -m " + list + " -t '" + statement + "'");
            ASSERT_EQ(r.exitCode, 0) << r.out;
        };
        Outcome r = runCommand(kBin + "/zkpublish keygen --no-password --public " + www +
                               "/other.pub --secret " + www + "/other.key");
        ASSERT_EQ(r.exitCode, 0) << r.out;

        publish(kCenters + "/v2", "good", "--sign " + kKey + " --serial 10");
        publish(kCenters + "/v2", "unsigned", "");
        publish(kCenters + "/v2", "older", "--sign " + kKey + " --serial 5");
        publish(kCenters + "/v2", "other-key", "--sign " + www + "/other.key");
        publish(kCenters + "/v2", "other-key-20", "--sign " + www + "/other.key --serial 20");
        publish(kCenters + "/v2", "named-20", "--sign " + kKey + " --serial 20 --center main");
        // Another publication under the serial of "good".
        publish(kCenters + "/v1", "same-serial", "--sign " + kKey + " --serial 10");

        // A center signed by minisign itself, with a statement written by hand.
        copy("unsigned", "by-minisign");
        minisign("by-minisign", registryStatement(www + "/by-minisign", "11", kFuture));
        copy("unsigned", "expired");
        minisign("expired", registryStatement(www + "/expired", "12", "2020-01-01T00:00:00Z"));

        copy("good", "tampered-artifact");
        std::string archive = testhost::readFile(www + "/tampered-artifact/bin/zkapp.rar");
        archive[archive.size() / 2] ^= 0x20;
        testhost::writeFile(www + "/tampered-artifact/bin/zkapp.rar", archive);
        copy("good", "larger-artifact");
        testhost::writeFile(www + "/larger-artifact/bin/zkapp.rar",
                            testhost::readFile(www + "/good/bin/zkapp.rar") + "more");
        // An artifact that does not end: far more bytes than any disk here holds (sparse).
        copy("good", "endless-artifact");
        ASSERT_EQ(::truncate((www + "/endless-artifact/bin/zkapp.rar").c_str(),
                             static_cast<off_t>(1) << 40),
                  0);

        copy("good", "tampered-list");
        zkrar::RarWriter list;
        ASSERT_TRUE(list.create(www + "/tampered-list/simpleversion.rar"));
        ASSERT_TRUE(list.addData("simpleversion",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Components>\n"
                                 " <Component ID=\"zkapp\" Version=\"9.0.0.0\"/>\n"
                                 "</Components>\n"));
        ASSERT_TRUE(list.close()) << list.error();
        copy("good", "tampered-registry");
        archive = testhost::readFile(www + "/tampered-registry/registry.rar");
        archive[archive.size() / 2] ^= 0x20;
        testhost::writeFile(www + "/tampered-registry/registry.rar", archive);
        // One byte more than the signed statement gives the registry.
        copy("good", "longer-registry");
        testhost::writeFile(www + "/longer-registry/registry.rar",
                            testhost::readFile(www + "/good/registry.rar") + "x");
        // The newest version list beside the registry of an older publication (v1's).
        publish(kCenters + "/v1", "v1", "");
        copy("good", "mixed");
        fs::copy_file(www + "/v1/registry.rar", www + "/mixed/registry.rar",
                      fs::copy_options::overwrite_existing);
        // A signature of minisign's legacy form, and one far over the signature's cap.
        copy("unsigned", "legacy-signature");
        {
            const std::string legacy = www + "/legacy-signature/simpleversion.rar";
            Outcome signedLegacy =
                runCommand("minisign -S -l -s " + kKey + " -m " + legacy + " -t '" +
                           registryStatement(www + "/legacy-signature", "14", kFuture) + "'");
            ASSERT_EQ(signedLegacy.exitCode, 0) << signedLegacy.out;
        }
        copy("good", "big-signature");
        testhost::writeFile(
            www + "/big-signature/simpleversion.rar.minisig",
            testhost::readFile(www + "/good/simpleversion.rar.minisig") + std::string(5000, '\n'));
        copy("good", "garbage-signature");
        testhost::writeFile(www + "/garbage-signature/simpleversion.rar.minisig",
                            "untrusted comment: x\nnot base64\n");

        // A registry naming a component that its version list does not: a publication of v2
        // with one more component, whose version list is replaced by v2's and signed anew.
        const std::string extra = www + "/extra-src";
        fs::copy(kCenters + "/v2", extra, fs::copy_options::recursive);
        std::string docs = testhost::readFile(extra + "/registry/docs.component");
        const size_t id = docs.find("ID=\"docs\"");
        ASSERT_NE(id, std::string::npos);
        docs.replace(id, 9, "ID=\"extra\"");
        testhost::writeFile(extra + "/registry/extra.component", docs);
        publish(extra, "extraneous", "");
        fs::copy_file(www + "/good/simpleversion.rar", www + "/extraneous/simpleversion.rar",
                      fs::copy_options::overwrite_existing);
        minisign("extraneous", registryStatement(www + "/extraneous", "13", kFuture));

        nginx_ = new httptest::NginxServer(www);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete www_;
    }

    void SetUp() override {
        ASSERT_TRUE(nginx_->started()) << nginx_->error();
        fresh();
    }
    // A fresh copy of the example installation.
    void fresh(bool trustNoKey = false) {
        install_ = std::make_unique<testhost::TempDir>();
        fs::copy(kInstall, install_->path(), fs::copy_options::recursive);
        // Without trusted.pub the installation has no key to verify with, which is the state the
        // unsigned center test needs.
        if (trustNoKey)
            fs::remove(install_->file("resources/updateservice/trusted.pub"));
        // Taken after the trust file may have been removed and before a run. A test that changes
        // the installation itself afterwards has to take the snapshot again, or expectUnchanged()
        // reports the test's own change.
        before_ = installedFiles(install_->path());
    }

    std::string configFor(const std::string& center) {
        const std::string ini = zkhosttest::withCenter(
            testhost::readFile(install_->file("zkhost.ini")), nginx_->url("/" + center),
            std::string(ZK_BINARY_DIR) + "/plugins");
        EXPECT_NE(ini, "") << "zkhost.ini lacks a key of the center or the plug-ins";
        std::string path = install_->file("check.ini");
        testhost::writeFile(path, ini);
        return path;
    }
    // The configuration with a second update center after the first.
    std::string withSecondCenter(const std::string& first, const std::string& second) {
        const std::string path = configFor(first);
        const std::string url = nginx_->url("/" + second);
        std::string ini = testhost::readFile(path);
        const size_t at = ini.find("[Resources/updateservice]");
        ini.insert(at, "[UpdateCenter2]\nSimpleVersionUrl=" + url +
                           "/simpleversion.rar\nRegistryUrl=" + url + "/registry.rar\n\n");
        testhost::writeFile(path, ini);
        return path;
    }
    Outcome run(const std::string& command, const std::string& center) {
        return runCommand(kBin + "/zkhost --config " + configFor(center) + " --timeout 60 " +
                          command);
    }
    // Every file of the installation as it was, and no new registry file or "main": what a
    // failed run may leave is unpacked files in new store directories, which nothing uses.
    void expectUnchanged() {
        const std::map<std::string, std::string> now = installedFiles(install_->path());
        for (const auto& [path, content] : before_) {
            auto found = now.find(path);
            EXPECT_TRUE(found != now.end() && found->second == content) << path;
        }
        for (const auto& entry : now) {
            if (before_.count(entry.first))
                continue;
            EXPECT_TRUE(entry.first.rfind("components/", 0) == 0 ||
                        entry.first.rfind("alternate/components/", 0) == 0)
                << entry.first;
        }
    }
    std::string log() { return testhost::readFile(install_->file("work/zkhost.log")); }

    // Shared by all tests of the suite, which should only read from the web root; the two members
    // below belong to a single test.
    static testhost::TempDir* www_;
    static httptest::NginxServer* nginx_;
    std::unique_ptr<testhost::TempDir> install_;
    std::map<std::string, std::string> before_;
};

testhost::TempDir* SignedCenter::www_ = nullptr;
httptest::NginxServer* SignedCenter::nginx_ = nullptr;

TEST_F(SignedCenter, EachAttackIsRefusedWithItsLineAndNothingIsInstalled) {
    struct Case {
        std::string center;
        std::string line;                 // in the log, and in what zkhost prints
        std::string first = "";           // a center checked before (its serial is remembered)
        std::string expectedCenter = "";  // the installation's "trusted.center"
        std::string shown = "";           // what zkhost prints of the cause, when not `line`
        bool trustOther = false;          // "trusted.pub" holds the other key as well
        // The run report's cause; an artifact's is also zkapp's.
        std::string cause = "trust.version-list-refused";
    };
    const std::vector<Case> cases = {
        {"tampered-artifact", "/bin/zkapp.rar failed: its SHA-256 is ", "", "",
         "zkapp: not updated, still 1.0.0.0: download of bin/zkapp failed: its SHA-256 is ", false,
         "trust.artifact-digest-mismatch"},
        {"larger-artifact", "/bin/zkapp.rar failed: it is longer than the ", "", "",
         "download of bin/zkapp failed: it is longer than the ", false, "server.body-too-long"},
        {"endless-artifact", "/bin/zkapp.rar failed: it is longer than the ", "", "",
         "download of bin/zkapp failed: it is longer than the ", false, "server.body-too-long"},
        {"tampered-list", "/simpleversion.rar: the version list does not match its signature"},
        {"tampered-registry", "is not the one the signed statement names", "", "", "", false,
         "trust.registry-refused"},
        {"longer-registry",
         "/registry.rar failed: the body is longer than the limit of " +
             std::to_string(fs::file_size(www_->path() + "/good/registry.rar")) +
             " bytes (the size the signed statement gives the registry)",
         "", "", "", false, "server.body-too-long"},
        {"mixed", "is not the one the signed statement names", "", "", "", false,
         "trust.registry-refused"},
        {"older", ": serial 5 is older than serial 10 accepted before from key", "good"},
        {"expired", ": the center expired at 2020-01-01T00:00:00Z"},
        {"other-key", ": the version list is signed by the untrusted key "},
        {"unsigned", ": the version list is not signed (no signature at "},
        {"garbage-signature", ": the signature file is no minisign signature"},
        {"extraneous", "it lists the component extra, which the version list does not name", "", "",
         "", false, "trust.registry-not-listed"},
        {"good", ": the center is named \"\", not \"elsewhere\"", "", "elsewhere"},
        // One sequence of serials per center, whatever the name the statement gives and
        // whichever trusted key signed.
        {"good", ": serial 10 is older than serial 20 accepted before from key", "named-20"},
        {"good", ": serial 10 is older than serial 20 accepted before from key", "other-key-20", "",
         "", true},
        {"same-serial",
         ": serial 10 was accepted before from key 2AEBBA896E403559 for another publication",
         "good"},
        {"legacy-signature", ": the signature file is of minisign's legacy form"},
        {"big-signature", "/simpleversion.rar.minisig is larger than the limit of 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.center);
        fresh();
        if (c.trustOther) {
            const std::string keys = install_->file("resources/updateservice/trusted.pub");
            testhost::writeFile(
                keys, testhost::readFile(keys) + testhost::readFile(www_->path() + "/other.pub"));
            before_ = installedFiles(install_->path());
        }
        if (!c.expectedCenter.empty()) {
            testhost::writeFile(install_->file("resources/updateservice/trusted.center"),
                                c.expectedCenter + "\n");
            before_ = installedFiles(install_->path());
        }
        if (!c.first.empty()) {
            // Checked and remembered by another zkhost process: the memory outlives it.
            Outcome first = run("check", c.first);
            ASSERT_EQ(first.exitCode, 1) << first.out;
        }
        Outcome r = run("update", c.center);
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        EXPECT_NE(r.out.find(c.shown.empty() ? c.line : c.shown), std::string::npos) << r.out;
        expectUnchanged();
        // The report of the refused run: a check that failed on its one server, or an update
        // whose zkapp failed, each for the refusal's cause and its words.
        zkreport::RunReport report;
        ASSERT_EQ(zkhosttest::readRunReport(install_->file("work"), &report), "");
        EXPECT_EQ(report.cause.name(), c.cause);
        EXPECT_FALSE(report.cause.words.empty());
        EXPECT_NE(log().find(report.cause.words), std::string::npos) << report.cause.words;
        const bool artifact = c.center.find("artifact") != std::string::npos;
        EXPECT_EQ(report.kind, artifact ? zkreport::RunKind::Update : zkreport::RunKind::Check);
        EXPECT_EQ(report.code, artifact ? int(zko::kUpdateFailed) : int(zko::kCheckFailed));
        if (artifact) {
            const zkreport::ComponentRecord* zkapp = zkhosttest::componentOf(report, "zkapp");
            ASSERT_NE(zkapp, nullptr);
            EXPECT_EQ(zkapp->outcome, "failed");
            EXPECT_EQ(zkapp->after, "1.0.0.0");
            EXPECT_EQ(zkapp->cause.name(), c.cause);
        } else {
            ASSERT_EQ(report.servers.size(), 1u);
            EXPECT_FALSE(report.servers[0].succeeded);
            EXPECT_EQ(report.servers[0].cause.name(), c.cause);
        }
        // Nothing past the announced size reached the disk.
        for (const auto& entry : fs::directory_iterator(install_->file("work"))) {
            if (entry.is_regular_file()) {
                EXPECT_LT(entry.file_size(), 1u << 20) << entry.path();
            }
        }
    }
}

// A stale mirror first in the list: refused by the serial the other mirror's center left in the
// memory, and the check moves on to the next server, which installs.
TEST_F(SignedCenter, AStaleMirrorIsRefusedAndTheNextServerInstalls) {
    ASSERT_EQ(run("check", "good").exitCode, 1);
    // Uses the same installation as the check above, so serial 10 is already remembered. "older"
    // with 5 is then refused, while "good" with 10 equals the remembered value and passes.
    Outcome r = runCommand(kBin + "/zkhost --config " + withSecondCenter("older", "good") +
                           " --timeout 60 update");
    ASSERT_EQ(r.exitCode, 0) << r.out << log();
    EXPECT_NE(r.out.find("zkapp: 1.0.0.0 -> 1.1.0.0"), std::string::npos) << r.out;
    const std::string text = log();
    EXPECT_NE(text.find("/older/simpleversion.rar: serial 5 is older than serial 10"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Verified simpleversion from update center " + nginx_->url("/good")),
              std::string::npos);
}

// Trust files that cannot be used stop the check rather than let it run unverified.
TEST_F(SignedCenter, UnusableTrustFilesFailClosed) {
    struct Case {
        std::string file;
        std::string content;  // "/" makes it a directory
        std::string line;
    };
    const std::vector<Case> cases = {
        {"resources/updateservice/trusted.pub", "untrusted comment: no key follows\n",
         "hold no minisign public key"},
        {"resources/updateservice/trusted.pub",
         testhost::readFile(std::string(ZK_SOURCE_DIR) + "/examples/keys/example-center.pub") +
             "threshold=2\n",
         "give the threshold 2, above the 1 key(s) they hold"},
        {"work/trusted.serials", "not a serial memory\n", "trusted.serials is damaged"},
        // Files that cannot be read say why; unread, they would check nothing.
        {"resources/updateservice/trusted.pub", "/", "trusted.pub is a directory"},
        {"resources/updateservice/trusted.center", std::string(5000, 'c'),
         "trusted.center is larger than the limit of 4096 bytes"},
        {"work/trusted.serials", "/", "trusted.serials is a directory"},
        // An emptied memory would forget every serial.
        {"work/trusted.serials", "", "trusted.serials is damaged"},
        {"work/trusted.serials", "\n\n", "trusted.serials is damaged"},
        {"resources/updateservice/trusted.pub", std::string(2 << 20, '\n'),
         "trusted.pub is larger than the limit of 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fresh();
        if (c.content == "/") {
            fs::remove(install_->file(c.file));
            fs::create_directories(install_->file(c.file));
        } else {
            testhost::writeFile(install_->file(c.file), c.content);
        }
        before_ = installedFiles(install_->path());
        Outcome r = run("update", "good");
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        expectUnchanged();
    }
}

TEST_F(SignedCenter, SignedCentersInstallAndTheSameSerialIsAcceptedAgain) {
    for (const std::string center : {"good", "by-minisign"}) {
        SCOPED_TRACE(center);
        fresh();
        Outcome r = run("update", center);
        ASSERT_EQ(r.exitCode, 0) << r.out << log();
        EXPECT_NE(r.out.find("zkapp: 1.0.0.0 -> 1.1.0.0"), std::string::npos) << r.out;
        EXPECT_NE(log().find("Verified simpleversion from update center "), std::string::npos);
        EXPECT_EQ(log().find("No trusted key"), std::string::npos);
        EXPECT_EQ(r.out.find("No trusted key"), std::string::npos) << r.out;
        // A repeated check of the same publication.
        r = run("check", center);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out.find("No trusted key"), std::string::npos) << r.out;
    }
}

// The root role as a vendor runs it with zkpublish: three root keys, two of them needed; key lists
// of online keys signed by the roots one after the other; the online key rotated without a new
// installation; the stolen old key revoked; an old key list replayed, one with too few root
// signatures and a root signing alone all refused.
TEST_F(SignedCenter, KeyListsRotateAndRevokeOnlineKeysUnderTheRoots) {
    testhost::TempDir vendor;
    const std::string v = vendor.path();
    const std::string zkpublish = kBin + "/zkpublish";
    auto ok = [](const std::string& command) {
        Outcome r = runCommand(command);
        EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out;
        return r;
    };
    for (const std::string name : {"root1", "root2", "root3", "online-a", "online-b"})
        ok(zkpublish + " keygen --no-password --public " + v + "/" + name + ".pub --secret " + v +
           "/" + name + ".key");
    const std::string roots = testhost::readFile(v + "/root1.pub") +
                              testhost::readFile(v + "/root2.pub") +
                              testhost::readFile(v + "/root3.pub") + "threshold=2\n";
    testhost::writeFile(v + "/trusted.pub", roots);
    auto keyList = [&](const std::string& name, const std::string& options,
                       const std::vector<std::string>& signers) {
        ok(zkpublish + " keylist new " + v + "/" + name + " " + options);
        for (const std::string& root : signers)
            ok(zkpublish + " keylist sign " + v + "/" + name + " --sign " + v + "/" + root +
               ".key");
    };
    keyList("list1", "--key " + v + "/online-a.pub", {"root1", "root2"});
    Outcome checked = ok(zkpublish + " keylist verify " + v + "/list1 --key " + v + "/trusted.pub");
    EXPECT_NE(checked.out.find("key list serial 1"), std::string::npos) << checked.out;
    keyList("list2", "--key " + v + "/online-b.pub --previous " + v + "/list1", {"root2", "root3"});
    keyList("list3", "--key " + v + "/online-a.pub --serial 3", {"root1"});
    Outcome few =
        runCommand(zkpublish + " keylist verify " + v + "/list3 --key " + v + "/trusted.pub");
    EXPECT_EQ(few.exitCode, 1) << few.out;

    const std::string www = www_->path();
    auto publish = [&](const std::string& center, const std::string& from, const std::string& key,
                       const std::string& list) {
        if (!from.empty())
            fs::copy(www + "/" + from, www + "/" + center, fs::copy_options::recursive);
        ok(zkpublish + " --file unrar=" + kBin + "/unrar --sign " + v + "/" + key + ".key" +
           (list.empty() ? "" : " --key-list " + v + "/" + list) + " " + kCenters + "/v2 " + www +
           "/" + center);
    };
    publish("kl-a", "", "online-a", "list1");
    publish("kl-b", "kl-a", "online-b", "list2");
    publish("kl-replayed", "kl-b", "online-a", "list1");
    publish("kl-revoked", "kl-b", "online-a", "");  // keeps the center's key list, list2
    publish("kl-one-root", "kl-b", "online-a", "list3");
    publish("kl-root-alone", "", "root1", "");
    Outcome verified = ok(zkpublish + " verify " + www + "/kl-b --key " + v +
                          "/trusted.pub --url " + nginx_->url("/kl-b"));
    EXPECT_NE(verified.out.find("of the key list serial 2"), std::string::npos) << verified.out;

    struct Step {
        std::string center;
        int exitCode;      // of zkhost check: 1 updates found, 2 the check failed
        std::string line;  // in the log
    };
    const std::string refused = "Refused simpleversion from update center ";
    const std::vector<Step> steps = {
        {"kl-a", 1, "/kl-a/simpleversion.rar: serial 1, key "},
        // The online key rotated: the installation knows only the roots.
        {"kl-b", 1, "/kl-b/simpleversion.rar: serial 2, key "},
        {"kl-replayed", 2,
         "the center's key list is refused: the key list's serial 1 is older than the key "
         "list serial 2 accepted before"},
        {"kl-revoked", 2, ", which the key list (serial 2) does not name: revoked"},
        {"kl-one-root", 2,
         "the key list (serial 3) has valid signatures of 1 of the 2 trusted root key(s) it "
         "needs"},
        {"kl-root-alone", 2,
         " alone; with a threshold of 2 an online key of the center's key "
         "list signs it (no key list at "},
        // The rotated center installs.
        {"kl-b", 1, "/kl-b/simpleversion.rar: serial 2, key "},
    };
    fresh();
    testhost::writeFile(install_->file("resources/updateservice/trusted.pub"), roots);
    before_ = installedFiles(install_->path());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.center);
        Outcome r = run("check", step.center);
        EXPECT_EQ(r.exitCode, step.exitCode) << r.out;
        EXPECT_NE(log().find(step.line), std::string::npos) << log();
        if (step.exitCode == 2) {
            EXPECT_NE(log().find(refused + nginx_->url("/" + step.center)), std::string::npos);
        }
    }
    EXPECT_NE(log().find("of the key list serial 2"), std::string::npos);
    expectUnchanged();
    // The key list accepted last is kept: a check of a center it names fetches none. (nginx
    // logs a request once it has ended; the registry is fetched after any key list, so once its
    // request is logged, the key list's count is final. kl-b was checked twice above, each
    // check fetching its registry.)
    auto keyListsOnceRegistries = [&](int registries) {
        for (int i = 0; i < 1000 && nginx_->requestsFor("/kl-b/registry.rar") < registries; ++i)
            ::usleep(10000);
        EXPECT_EQ(nginx_->requestsFor("/kl-b/registry.rar"), registries);
        return nginx_->requestsFor("/kl-b/keys.pub");
    };
    EXPECT_EQ(keyListsOnceRegistries(2), 1);
    Outcome again = run("check", "kl-b");
    EXPECT_EQ(again.exitCode, 1) << again.out;
    EXPECT_EQ(keyListsOnceRegistries(3), 1);
    Outcome updated = run("update", "kl-b");
    EXPECT_EQ(updated.exitCode, 0) << updated.out << log();
    EXPECT_NE(updated.out.find("zkapp: 1.0.0.0 -> 1.1.0.0"), std::string::npos) << updated.out;
}

TEST_F(SignedCenter, WithoutTrustedKeysAnUnsignedCenterInstallsWithAWarning) {
    fresh(true);
    Outcome r = run("update", "unsigned");
    ASSERT_EQ(r.exitCode, 0) << r.out << log();
    EXPECT_NE(r.out.find("zkapp: 1.0.0.0 -> 1.1.0.0"), std::string::npos) << r.out;
    const std::string text = log();
    EXPECT_NE(
        text.find("Warning!!! No trusted key (resource \"trusted.pub\" of \"updateservice\")"),
        std::string::npos)
        << text;
    // Printed as well, once.
    const std::string printed =
        "zkhost: Warning!!! No trusted key (resource \"trusted.pub\" of \"updateservice\")";
    EXPECT_NE(r.out.find(printed), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(printed, r.out.find(printed) + 1), std::string::npos) << r.out;
    // Hashes present are checked all the same.
    fresh(true);
    r = run("update", "tampered-artifact");
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_NE(log().find("/bin/zkapp.rar failed: its SHA-256 is "), std::string::npos);
    expectUnchanged();
}

}  // namespace
