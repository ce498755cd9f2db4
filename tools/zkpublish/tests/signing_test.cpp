// Signed publications: keys made by zkpublish and by minisign, serials, and the verification of a
// published center, with the real minisign program on the other side.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rar_writer.h"
#include "tool_test_support.h"
#include "trust/minisign.h"
#include "trust/sha256.h"
#include "trust/statement.h"

namespace {

using zktest::readFile;
using zktest::runProcess;
using zktest::TempDir;

// The example center most tests publish. ZK_SOURCE_DIR must be a string literal set by the build,
// because it is joined to the path by literal concatenation.
const std::string kSource = ZK_SOURCE_DIR "/examples/center/v2";
// Passed by publish and by verify alike, so that a center is checked against the same address it
// was built for.
const std::string kUrl = "http://127.0.0.1:8080/center";
// The text after the equals sign is repeated elsewhere: the first test searches the output for it,
// and the second pipes it to minisign as the password of a new key. Change them together.
const std::string kPassword = "ZKPUBLISH_KEY_PASSWORD=correct horse";

// Signs and publishes kSource into `out`. `extra` goes before the two positional arguments, so it
// can add options such as --center. The password is passed for every key, including those made
// without one. Nothing is asserted here, so that callers can also test refusals.
zktest::ProcessResult publish(const std::string& out, const std::string& key,
                              const std::vector<std::string>& extra = {}) {
    // The archiver is named explicitly as the file "unrar", so the run depends on the path the
    // test support gives.
    std::vector<std::string> argv = {zktest::zkpublishPath(),        "--url",  kUrl, "--file",
                                     "unrar=" + zktest::unrarPath(), "--sign", key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(kSource);
    argv.push_back(out);
    return runProcess(argv, "", {kPassword});
}

// Needs the public key alone, so no password is passed. The whole result is returned because the
// tests look at the exit code and at both outputs.
zktest::ProcessResult verify(const std::string& dir, const std::string& key) {
    return runProcess({zktest::zkpublishPath(), "verify", dir, "--key", key, "--url", kUrl});
}

// A key pair without password made here, written as files.
void makeKeyPair(const std::string& publicPath, const std::string& secretPath) {
    // The password argument given to formatSecretKey below has to match the one signByHand opens
    // the key with.
    zktrust::PublicKey publicKey;
    zktrust::SecretKey secretKey;
    zktrust::generateKeyPair(publicKey, secretKey);
    zktest::writeFile(publicPath, zktrust::formatPublicKey(publicKey));
    zktest::writeFile(secretPath, zktrust::formatSecretKey(secretKey, "", {0, 0}));
}

// Signs the version list of `center` anew by hand, as a vendor signing with minisign would: the
// statement names the registry that is there.
void signByHand(const std::string& center, const std::string& secretPath, uint64_t serial) {
    // Parsing reads the file's form and opening yields the usable key, so the order is fixed. The
    // ASSERT macros return from the enclosing function without a value, which is why this helper
    // returns void.
    zktrust::SecretKeyFile file;
    ASSERT_TRUE(zktrust::parseSecretKeyFile(readFile(secretPath), file));
    zktrust::SecretKey key;
    ASSERT_TRUE(zktrust::openSecretKey(file, "", key, nullptr));
    zktrust::Statement statement;
    statement.serial = serial;
    // One day ahead, in seconds (24 * 3600 = 86400), so that the signature is still in force when
    // verify runs.
    statement.expires = time(nullptr) + 86400;
    long long size = 0;
    // Digest and size are taken from the registry as it lies on disk now. A test that swaps the
    // registry must do so before signing, or verify stops at the registry mismatch instead of the
    // fault under test.
    ASSERT_TRUE(zktrust::sha256File(center + "/registry.rar", statement.registrySha256, size));
    statement.registrySize = size;
    zktrust::Prehash hash{};
    // The signature covers the version list, while the registry is bound through the statement,
    // which travels as the signature's trusted comment. statementOf reads it back from there.
    ASSERT_TRUE(zktrust::prehashFile(center + "/simpleversion.rar", hash));
    zktest::writeFile(center + "/simpleversion.rar.minisig",
                      zktrust::sign(key, hash, zktrust::formatStatement(statement)));
}

// Reads what a center's signature states, without checking the signature itself; that is left to
// verify and minisign. EXPECT is used because a function returning a value cannot use ASSERT, so
// after a failed parse the caller still gets a statement, and its own checks run on it.
zktrust::Statement statementOf(const std::string& center) {
    zktrust::Signature signature;
    zktrust::Statement statement;
    EXPECT_TRUE(
        zktrust::parseSignature(readFile(center + "/simpleversion.rar.minisig"), signature));
    EXPECT_TRUE(zktrust::parseStatement(signature.trustedComment, statement))
        << signature.trustedComment;
    return statement;
}

TEST(Signing, KeygenSignVerifyWithMinisignAndTampering) {
    TempDir tmp;
    const std::vector<std::string> keygen = {zktest::zkpublishPath(), "keygen",   "--public",
                                             tmp / "k.pub",           "--secret", tmp / "k.key"};
    const auto made = runProcess(keygen, "", {kPassword});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The password must not be echoed to the standard output.
    EXPECT_EQ(made.out.find("correct horse"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "k.key").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: 0600 is read and write for the
    // owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // keygen never overwrites a key.
    const std::string secretBefore = readFile(tmp / "k.key");
    const std::string publicBefore = readFile(tmp / "k.pub");
    // The same command again, with both files now present.
    EXPECT_NE(runProcess(keygen, "", {kPassword}).exitCode, 0);
    // Here the public path is new and the secret one is taken: one existing file is enough for a
    // refusal.
    EXPECT_NE(runProcess({zktest::zkpublishPath(), "keygen", "--public", tmp / "new.pub",
                          "--secret", tmp / "k.key"},
                         "", {kPassword})
                  .exitCode,
              0);
    // The exit codes alone would not show that the files were left as they were.
    EXPECT_EQ(readFile(tmp / "k.key"), secretBefore);
    EXPECT_EQ(readFile(tmp / "k.pub"), publicBefore);

    const auto first = publish(tmp / "center", tmp / "k.key", {"--center", "example"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out.find("correct horse"), std::string::npos);
    // The signature is written last: a server that receives the files in this order is always
    // consistent.
    const std::vector<std::string> written = zktest::lines(first.out);
    // Guards the index below: size() is unsigned, so with fewer than three lines the subtraction
    // would wrap to a huge index.
    ASSERT_GE(written.size(), 3u);
    // Counted from the end, so two closing lines are expected after this one. A line added to or
    // removed from that ending shifts the index.
    EXPECT_EQ(written[written.size() - 3], "wrote " + tmp / "center/simpleversion.rar.minisig");

    const zktrust::Statement one = statementOf(tmp / "center");
    EXPECT_EQ(one.serial, 1u);
    EXPECT_EQ(one.center, "example");
    // Taken after publishing, so an expiry of 30 days lies slightly under now + 30 days. Published
    // at T and checked at T + 2, it is now + 2591998, above the lower bound of now + 2505600. No
    // --expires-days was given, so this pins the default.
    const int64_t now = time(nullptr);
    EXPECT_GT(one.expires, now + 29 * 86400);
    EXPECT_LE(one.expires, now + 30 * 86400 + 60);

    // The independent program must accept the signature too. With no signature path given,
    // minisign looks for the file's name with .minisig added.
    const auto checked = runProcess(
        {"/usr/bin/minisign", "-V", "-p", tmp / "k.pub", "-m", tmp / "center/simpleversion.rar"});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    const auto good = verify(tmp / "center", tmp / "k.pub");
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_NE(good.out.find("serial 1"), std::string::npos) << good.out;
    // The verdict alone: the course lines of the service's readers are not verify's output.
    EXPECT_EQ(good.err, "");
    // The count belongs to the example center: adding or removing an artifact in
    // examples/center/v2 changes it.
    EXPECT_NE(good.out.find("6 artifact(s) verified"), std::string::npos) << good.out;

    // A wrong password signs nothing.
    const auto wrong = runProcess(
        {zktest::zkpublishPath(), "--url", kUrl, "--file", "unrar=" + zktest::unrarPath(), "--sign",
         tmp / "k.key", kSource, tmp / "other"},
        "", {"ZKPUBLISH_KEY_PASSWORD=wrong"});
    // Exit code 4 stands for a signing key that cannot be used, and is distinct from the 1 that
    // verify gives for a refused center.
    EXPECT_EQ(wrong.exitCode, 4);
    EXPECT_NE(wrong.err.find("the signing key cannot be used: " + tmp / "k.key" +
                             ": wrong password for that key"),
              std::string::npos)
        << wrong.err;
    // The key has to be opened before the output directory is made, or a failed run would leave a
    // directory behind.
    EXPECT_FALSE(zktest::exists(tmp / "other"));

    // What verify refuses, each named.
    struct Case {
        // Path inside the published center.
        std::string file;
        // Bytes added at the end; when empty, a bit is flipped instead and the size stays the
        // same.
        std::string append;
        // Text that must appear in the error output.
        std::string line;
    };
    const std::vector<Case> cases = {
        {"bin/zkapp.rar", "x", "bin/zkapp.rar: does not match its Size and SHA256"},
        // The same size, one byte changed.
        {"bin/zkapp.rar", "", "bin/zkapp.rar: does not match its Size and SHA256"},
        {"registry.rar", "x", "is not the one the signed statement names"},
        {"simpleversion.rar", "x", "the version list does not match its signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Every case damages a fresh copy, so one fault cannot hide another, and the original
        // stays intact for the check with the other key below.
        TempDir copy;
        ASSERT_EQ(runProcess({"/bin/cp", "-a", tmp / "center", copy / "c"}).exitCode, 0);
        std::string content = readFile(copy / ("c/" + c.file));
        // Flips the lowest bit of the middle byte: in a file of 100 bytes, byte 50 goes for
        // example from 0x61 to 0x60. The size still matches, so only the digest can reveal it.
        if (c.append.empty())
            content[content.size() / 2] ^= 0x01;
        zktest::writeFile(copy / ("c/" + c.file), content + c.append);
        const auto refused = verify(copy / "c", tmp / "k.pub");
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find(c.line), std::string::npos) << refused.err;
    }
    // -W makes a key without a password, so minisign does not stop to ask for one.
    ASSERT_EQ(runProcess({"/usr/bin/minisign", "-G", "-W", "-p", tmp / "other.pub", "-s",
                          tmp / "other.key"})
                  .exitCode,
              0);
    // The center is undamaged here; the key alone is wrong, and the message has to say so.
    const auto untrusted = verify(tmp / "center", tmp / "other.pub");
    EXPECT_EQ(untrusted.exitCode, 1);
    EXPECT_NE(untrusted.err.find("signed by the untrusted key"), std::string::npos);
}

TEST(Signing, KeysMadeByMinisignSign) {
    TempDir tmp;
    ASSERT_EQ(
        runProcess({"/usr/bin/minisign", "-G", "-W", "-p", tmp / "m.pub", "-s", tmp / "m.key"})
            .exitCode,
        0);
    // The password variable is set although this key has none, which must not disturb the signing.
    const auto published = publish(tmp / "center", tmp / "m.key");
    ASSERT_EQ(published.exitCode, 0) << published.err;
    EXPECT_EQ(runProcess({"/usr/bin/minisign", "-V", "-p", tmp / "m.pub", "-m",
                          tmp / "center/simpleversion.rar"})
                  .exitCode,
              0);
    EXPECT_EQ(verify(tmp / "center", tmp / "m.pub").exitCode, 0);

    // A password-protected one (minisign asks twice on its standard input).
    ASSERT_EQ(runProcess({"/bin/sh", "-c",
                          "printf 'correct horse\\ncorrect horse\\n' | /usr/bin/minisign -G -p " +
                              tmp / "p.pub" + " -s " + tmp / "p.key"})
                  .exitCode,
              0);
    // Published into the same directory as before with a different key, which is why serial 2 is
    // expected below.
    const auto protectedKey = publish(tmp / "center", tmp / "p.key", {"--expires-days", "2"});
    ASSERT_EQ(protectedKey.exitCode, 0) << protectedKey.err;
    EXPECT_EQ(runProcess({"/usr/bin/minisign", "-V", "-p", tmp / "p.pub", "-m",
                          tmp / "center/simpleversion.rar"})
                  .exitCode,
              0);
    const zktrust::Statement two = statementOf(tmp / "center");
    EXPECT_EQ(two.serial, 2u);
    // With the default of about 30 days this bound would fail, so it shows that --expires-days was
    // obeyed. The 60 seconds are slack.
    EXPECT_LE(two.expires, time(nullptr) + 2 * 86400 + 60);
}

// One sequence of serials per output, whatever key signed and whatever center name it gave; no
// equal or lower --serial, no wrap, no unsigned center over a signed one unless asked for.
TEST(Signing, SerialsOfAnOutputOnlyGoUp) {
    TempDir tmp;
    makeKeyPair(tmp / "a.pub", tmp / "a.key");
    makeKeyPair(tmp / "b.pub", tmp / "b.key");
    const std::string out = tmp / "center";
    // publish passes --sign on every call, so unsigned runs need their own argument list. No
    // password is passed either.
    auto publishUnsigned = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {zktest::zkpublishPath(), "--url", kUrl, "--file",
                                         "unrar=" + zktest::unrarPath()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(kSource);
        argv.push_back(out);
        return runProcess(argv);
    };
    struct Step {
        // Shown by SCOPED_TRACE when a step fails.
        std::string name;
        std::string key;  // "" for unsigned
        std::vector<std::string> extra;
        int exitCode;
        uint64_t serial;      // of the signed center in the output afterwards; 0: unsigned
        std::string message;  // in the error output
    };
    // The largest 64-bit unsigned value, 2^64 - 1, as text because it is used both as an argument
    // and inside an expected message.
    const std::string max = "18446744073709551615";
    // The steps share one output and depend on their order. Expected serials run 1, 2, 2, 2, 2,
    // unsigned, 3, maximum, maximum: a refused step repeats the value before it, since the center
    // must be left as it was. Inserting a step means recounting those after it.
    const std::vector<Step> steps = {
        {"first", "a", {"--center", "main"}, 0, 1, ""},
        {"another key and no center name counts on", "b", {}, 0, 2, ""},
        {"an equal serial",
         "a",
         {"--serial", "2"},
         1,
         2,
         "--serial 2 is not above the serial 2 of the center published there"},
        {"a lower serial",
         "a",
         {"--serial", "1"},
         1,
         2,
         "--serial 1 is not above the serial 2 of the center published there"},
        {"unsigned over signed",
         "",
         {},
         1,
         2,
         "holds a signed update center: published unsigned, it is refused by every installation "
         "that trusts its key; sign it (--sign KEY), or give --unsigned"},
        {"unsigned when told", "", {"--unsigned"}, 0, 0, ""},
        {"the next signed one counts on from the unsigned one's", "a", {}, 0, 3, ""},
        {"the last serial there is", "a", {"--serial", max}, 0, UINT64_MAX, ""},
        {"nothing follows it",
         "b",
         {},
         1,
         UINT64_MAX,
         "the center published there has the highest serial there is (" + max +
             "): no serial can follow it"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto r = step.key.empty() ? publishUnsigned(step.extra)
                                        : publish(out, tmp / (step.key + ".key"), step.extra);
        EXPECT_EQ(r.exitCode, step.exitCode) << r.err;
        if (!step.message.empty()) {
            EXPECT_NE(r.err.find(step.message), std::string::npos) << r.err;
        }
        // An unsigned publication must remove the old signature file. Since the next signed step
        // still gets 3, the count has to survive somewhere other than in that file.
        if (step.serial == 0) {
            EXPECT_FALSE(zktest::exists(out + "/simpleversion.rar.minisig"));
        } else {
            EXPECT_EQ(statementOf(out).serial, step.serial);
        }
    }
}

// A signing key that cannot be used is said as such, with its own exit code, and nothing is
// written.
TEST(Signing, ASigningKeyThatCannotBeUsedHasItsOwnCause) {
    TempDir tmp;
    makeKeyPair(tmp / "k.pub", tmp / "k.key");
    std::string damaged = readFile(tmp / "k.key");
    // Start of the second line, the base64 text after the comment line.
    const size_t line = damaged.find('\n') + 1;
    // Swapping one base64 letter for another keeps the text decodable and its length unchanged, so
    // the file still parses and the damage shows only when the key is opened. Character 80 begins
    // byte 60 of the decoded data (80 / 4 * 3).
    damaged[line + 80] = damaged[line + 80] == 'A' ? 'B' : 'A';  // inside the sealed key
    zktest::writeFile(tmp / "damaged.key", damaged);
    zktest::writeFile(tmp / "garbage.key", "not a key\n");
    // Each path comes with the reason expected after it. The last one is the temporary directory
    // itself, to cover a path that exists but is no file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tmp / "missing.key", ": cannot be read (No such file or directory)"},
        {tmp / "k.pub", ": is a minisign public key, not a secret key"},
        {tmp / "garbage.key", ": is not a minisign secret key file"},
        {tmp / "damaged.key", ": the key file is damaged"},
        {tmp.path(), ": is not a file"},
    };
    for (const auto& [key, reason] : cases) {
        SCOPED_TRACE(key);
        // One output path serves all cases, because none of them may create it.
        const auto r = publish(tmp / "out", key);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_NE(r.err.find("zkpublish: the signing key cannot be used: " + key + reason),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(zktest::exists(tmp / "out"));
    }
}

// A center is renewed without repacking; verify warns of an expiry near, with its own exit code;
// a validity above a year needs to be asked for.
TEST(Signing, ResignRenewsAndVerifyWarnsBeforeTheExpiry) {
    TempDir tmp;
    makeKeyPair(tmp / "k.pub", tmp / "k.key");
    const std::string out = tmp / "center";
    // Two days lie between the two warning limits tried below: inside 3 days, outside 1.
    ASSERT_EQ(publish(out, tmp / "k.key", {"--center", "main", "--expires-days", "2"}).exitCode, 0);
    // Kept to show later that resign leaves both archives byte for byte the same.
    const std::string list = readFile(out + "/simpleversion.rar");
    const std::string registry = readFile(out + "/registry.rar");
    auto verifyWarning = [&](const std::string& days) {
        return runProcess({zktest::zkpublishPath(), "verify", out, "--key", tmp / "k.pub", "--url",
                           kUrl, "--warn-days", days});
    };
    // An empty `key` means the test's own key. No password is passed, as makeKeyPair made the key
    // without one.
    auto resign = [&](const std::vector<std::string>& extra, const std::string& key = "") {
        std::vector<std::string> argv = {zktest::zkpublishPath(), "resign", out, "--sign",
                                         key.empty() ? tmp / "k.key" : key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv);
    };
    // A center that is valid but close to its expiry gives 5, so a script can tell it from a
    // refused one (1) and a good one (0).
    const auto soon = verifyWarning("3");
    EXPECT_EQ(soon.exitCode, 5) << soon.err;
    EXPECT_NE(soon.err.find("zkpublish: warning: " + out + " expires at "), std::string::npos)
        << soon.err;
    EXPECT_NE(soon.err.find("in less than 3 day(s): renew it (zkpublish resign " + out),
              std::string::npos)
        << soon.err;
    EXPECT_EQ(verifyWarning("1").exitCode, 0);

    const auto renewed = resign({"--expires-days", "30"});
    ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
    const zktrust::Statement two = statementOf(out);
    // A renewal takes the next serial, just as a publication does.
    EXPECT_EQ(two.serial, 2u);
    // The center name was not given to resign; it is carried over from the statement being
    // renewed.
    EXPECT_EQ(two.center, "main");
    EXPECT_GT(two.expires, time(nullptr) + 29 * 86400);
    EXPECT_EQ(readFile(out + "/simpleversion.rar"), list);
    EXPECT_EQ(readFile(out + "/registry.rar"), registry);
    EXPECT_EQ(verifyWarning("3").exitCode, 0);
    EXPECT_EQ(runProcess({"/usr/bin/minisign", "-V", "-p", tmp / "k.pub", "-m",
                          out + "/simpleversion.rar"})
                  .exitCode,
              0);

    // Over a year needs --long-expiry, for a publication as for a renewal.
    const auto tooLong = resign({"--expires-days", "367"});
    // 367 is the first value above the limit of 366. Exit code 2 marks the refused option, as
    // against 1 for a refused center.
    EXPECT_EQ(tooLong.exitCode, 2);
    EXPECT_NE(tooLong.err.find("--expires-days above 366 needs --long-expiry"), std::string::npos)
        << tooLong.err;
    EXPECT_EQ(publish(out, tmp / "k.key", {"--expires-days", "367"}).exitCode, 2);
    // Neither refused command, the resign nor the publish, may have used up a serial.
    EXPECT_EQ(statementOf(out).serial, 2u);
    ASSERT_EQ(resign({"--expires-days", "367", "--long-expiry"}).exitCode, 0);
    EXPECT_EQ(statementOf(out).serial, 3u);
    EXPECT_EQ(publish(out, tmp / "k.key", {"--expires-days", "400", "--long-expiry"}).exitCode, 0);
    EXPECT_EQ(statementOf(out).serial, 4u);

    // A registry changed since is not vouched for; a key that cannot be used says so.
    const std::string signature = readFile(out + "/simpleversion.rar.minisig");
    // A public key handed over as the signing key: the same exit code 4 as when publishing.
    EXPECT_EQ(resign({}, tmp / "k.pub").exitCode, 4);
    // One byte longer than the signed statement says. Signing it anew would vouch for a registry
    // that nobody checked.
    zktest::writeFile(out + "/registry.rar", readFile(out + "/registry.rar") + "x");
    const auto changed = resign({});
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_NE(changed.err.find("is not the one the signed statement names ("), std::string::npos)
        << changed.err;
    // Neither refusal replaced the signature file.
    EXPECT_EQ(readFile(out + "/simpleversion.rar.minisig"), signature);
}

// A key list rotated as a vendor does: the list in force moved aside, a new one made from it.
// Signatures left beside the new list's name are the old list's, and are never taken for its own.
TEST(Signing, ANewKeyListStartsWithoutTheOldOnesSignatures) {
    TempDir tmp;
    // root signs the key lists; the two online keys are what the lists contain.
    for (const std::string name : {"root", "online-a", "online-b"})
        makeKeyPair(tmp / (name + ".pub"), tmp / (name + ".key"));
    // Takes its arguments by value, because it puts the program and subcommand in front of them.
    auto keylist = [](std::vector<std::string> args) {
        args.insert(args.begin(), {zktest::zkpublishPath(), "keylist"});
        return runProcess(args);
    };
    const std::string list = tmp / "keys.pub";
    ASSERT_EQ(keylist({"new", list, "--key", tmp / "online-a.pub"}).exitCode, 0);
    ASSERT_EQ(keylist({"sign", list, "--sign", tmp / "root.key"}).exitCode, 0);
    // Moves the list but not its signature file, so that a stale keys.pub.minisig waits beside the
    // name the new list will get.
    ASSERT_EQ(std::rename(list.c_str(), (tmp / "old-keys.pub").c_str()), 0);
    const std::string stale = readFile(list + ".minisig");

    const auto refused =
        keylist({"new", list, "--key", tmp / "online-b.pub", "--previous", tmp / "old-keys.pub"});
    // The refusal has its own exit code, 3, and must leave neither a new list nor a changed
    // signature file.
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find(list + ".minisig: holds the signatures of another key list"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(zktest::exists(list));
    EXPECT_EQ(readFile(list + ".minisig"), stale);

    // Puts the old signatures beside the list they belong to, which frees the name; the very same
    // command then succeeds.
    ASSERT_EQ(std::rename((list + ".minisig").c_str(), (tmp / "old-keys.pub.minisig").c_str()), 0);
    const auto made =
        keylist({"new", list, "--key", tmp / "online-b.pub", "--previous", tmp / "old-keys.pub"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto signed_ = keylist({"sign", list, "--sign", tmp / "root.key"});
    EXPECT_EQ(signed_.exitCode, 0) << signed_.err;
    const auto verified = keylist({"verify", list, "--key", tmp / "root.pub"});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    // The new list counts on from the one given with --previous.
    EXPECT_NE(verified.out.find("key list serial 2"), std::string::npos) << verified.out;
}

// verify refuses what every installation refuses: the same code judges.
TEST(Signing, VerifyJudgesACenterAsTheServiceDoes) {
    TempDir tmp;
    makeKeyPair(tmp / "k.pub", tmp / "k.key");
    // Publishes unsigned on purpose. The archives are swapped afterwards and signed by hand last,
    // so signature and registry digest are right and verify has to find the disagreement in the
    // contents.
    auto publishInto = [&](const std::string& source, const std::string& out) {
        const auto r = runProcess({zktest::zkpublishPath(), "--url", kUrl, "--file",
                                   "unrar=" + zktest::unrarPath(), source, out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    // One component more than the version list names.
    const std::string extra = tmp / "extra-src";
    // Works on a copy, so the example in the source tree is not changed.
    ASSERT_EQ(runProcess({"/bin/cp", "-a", kSource, extra}).exitCode, 0);
    std::string docs = readFile(extra + "/registry/docs.component");
    // 9 is the length of ID="docs", quotes included. If the example no longer held that text, find
    // would give npos and replace would throw.
    docs.replace(docs.find("ID=\"docs\""), 9, "ID=\"extra\"");
    // Written beside docs.component, so the registry lists both docs and extra.
    zktest::writeFile(extra + "/registry/extra.component", docs);
    publishInto(extra, tmp / "extraneous");
    publishInto(kSource, tmp / "v2");
    // Puts in the version list of the unchanged v2, which does not know extra.
    ASSERT_EQ(runProcess({"/bin/cp", tmp / "v2/simpleversion.rar", tmp / "extraneous/"}).exitCode,
              0);
    // The version list of v1 beside the registry of v2.
    publishInto(ZK_SOURCE_DIR "/examples/center/v1", tmp / "mismatch");
    ASSERT_EQ(runProcess({"/bin/cp", tmp / "v2/registry.rar", tmp / "mismatch/"}).exitCode, 0);
    // An artifact given in full in a component file: the artifact list gives it no digest.
    const std::string inline_ = tmp / "inline-src";
    ASSERT_EQ(runProcess({"/bin/cp", "-a", kSource, inline_}).exitCode, 0);
    docs = readFile(inline_ + "/registry/docs.component");
    // A replaced length of 0 makes this a pure insertion before the first DirectoryRef.
    docs.replace(
        docs.find(" <DirectoryRef"), 0,
        " <Artifact Revision=\"1\" Location=\"share/docs/extra.txt\" Url=\"!default\"/>\n");
    zktest::writeFile(inline_ + "/registry/docs.component", docs);
    // The file behind the new Artifact element, at the path its Location names.
    zktest::writeFile(inline_ + "/files/share/docs/extra.txt", "extra\n");
    publishInto(inline_, tmp / "inline");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"extraneous", "it lists the component extra, which the version list does not name"},
        {"mismatch", "it offers docs 1.0.1.0, the version list 1.0.0.0"},
        {"inline", "share/docs/extra.txt: has no Size and SHA256 in the artifact list"},
    };
    for (const auto& [center, line] : cases) {
        SCOPED_TRACE(center);
        // Must come after the swaps above, since the statement records the registry as it is at
        // this moment.
        signByHand(tmp / center, tmp / "k.key", 5);
        const auto r = verify(tmp / center, tmp / "k.pub");
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
    // The control: v2 signed by hand in the same way passes, so the refusals above come from the
    // contents and not from the manner of signing.
    signByHand(tmp / "v2", tmp / "k.key", 5);
    const auto good = verify(tmp / "v2", tmp / "k.pub");
    EXPECT_EQ(good.exitCode, 0) << good.err;
}

}  // namespace
