// Signed publications: keys made by zkpublish and by minisign, serials, and the verification of a
// published center, with the real minisign program on the other side.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.h"
#include "trust/minisign.h"
#include "trust/statement.h"

namespace {

using zktest::readFile;
using zktest::runProcess;
using zktest::TempDir;

// Adjacent string literals are joined at compile time, so ZK_SOURCE_DIR has to be a macro that
// expands to a quoted literal.
const std::string kSource = ZK_SOURCE_DIR "/examples/center/v2";
const std::string kUrl = "http://127.0.0.1:8080/center";
// One NAME=value entry for the environment of the child process. The keygen test searches the
// output for the value, so a change here must be made there too.
const std::string kPassword = "ZKPUBLISH_KEY_PASSWORD=correct horse";

// Runs a publication of kSource into `out`, signed with the secret key file `key`. The password is
// handed over for a key without one as well, as in the minisign test below.
zktest::ProcessResult publish(const std::string& out, const std::string& key,
                              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {zktest::zkpublishPath(),        "--url",  kUrl, "--file",
                                     "unrar=" + zktest::unrarPath(), "--sign", key};
    // Extra options go in front of the two paths, which stay the last arguments, source before
    // output.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(kSource);
    argv.push_back(out);
    return runProcess(argv, "", {kPassword});
}

// Needs no password, since checking a signature takes the public key alone.
zktest::ProcessResult verify(const std::string& dir, const std::string& key) {
    return runProcess({zktest::zkpublishPath(), "verify", dir, "--key", key, "--url", kUrl});
}

// Reads the statement without checking its signature; the tests call verify or minisign for that.
zktrust::Statement statementOf(const std::string& center) {
    zktrust::Signature signature;
    zktrust::Statement statement;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
    // failure the test goes on with whatever the statement then holds.
    EXPECT_TRUE(
        zktrust::parseSignature(readFile(center + "/simpleversion.rar.minisig"), signature));
    EXPECT_TRUE(zktrust::parseStatement(signature.trustedComment, statement))
        << signature.trustedComment;
    return statement;
}

TEST(Signing, KeygenSignVerifyWithMinisignAndTampering) {
    TempDir tmp;
    const auto made = runProcess(
        {zktest::zkpublishPath(), "keygen", "--public", tmp / "k.pub", "--secret", tmp / "k.key"},
        "", {kPassword});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out.find("correct horse"), std::string::npos);

    const auto first = publish(tmp / "center", tmp / "k.key", {"--center", "example"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out.find("correct horse"), std::string::npos);
    // The signature is written last: a server that receives the files in this order is always
    // consistent.
    const std::vector<std::string> written = zktest::lines(first.out);
    // Stops the test here on short output: the size is unsigned, so with two lines size() - 3
    // would wrap round to a huge index.
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[written.size() - 3], "wrote " + tmp / "center/simpleversion.rar.minisig");

    const zktrust::Statement one = statementOf(tmp / "center");
    EXPECT_EQ(one.serial, 1u);
    EXPECT_EQ(one.center, "example");
    // Read after the publication, so a lifetime of 30 days counted from then ends no later than
    // now + 2592000. The lower bound leaves a day for a slow run, the upper one a minute.
    const int64_t now = time(nullptr);
    EXPECT_GT(one.expires, now + 29 * 86400);
    EXPECT_LE(one.expires, now + 30 * 86400 + 60);

    // minisign looks for the signature beside the file, under the same name with .minisig added.
    const auto checked = runProcess(
        {"/usr/bin/minisign", "-V", "-p", tmp / "k.pub", "-m", tmp / "center/simpleversion.rar"});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    const auto good = verify(tmp / "center", tmp / "k.pub");
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_NE(good.out.find("serial 1"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("6 artifact(s) verified"), std::string::npos) << good.out;

    // A wrong password signs nothing.
    const auto wrong = runProcess(
        {zktest::zkpublishPath(), "--url", kUrl, "--file", "unrar=" + zktest::unrarPath(), "--sign",
         tmp / "k.key", kSource, tmp / "other"},
        "", {"ZKPUBLISH_KEY_PASSWORD=wrong"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.err.find("wrong password for that key"), std::string::npos) << wrong.err;
    // The output directory must not even be created when the key cannot be opened.
    EXPECT_FALSE(zktest::exists(tmp / "other"));

    // What verify refuses, each named.
    struct Case {
        // Path inside the center of the file to damage.
        std::string file;
        std::string append;
        // Text that must appear in the error output of verify.
        std::string line;
    };
    // One added byte has to be caught at three levels: an artifact by its size and hash, the
    // registry by the signed statement, and the version list by the signature over its prehash.
    const std::vector<Case> cases = {
        {"bin/zkapp.rar", "x", "bin/zkapp.rar: does not match its Size and SHA256"},
        {"registry.rar", "x", "is not the registry the version list's statement names"},
        {"simpleversion.rar", "x", "the version list does not match its signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case damages its own copy, so one case cannot hide another and the center stays
        // intact for the check after the loop.
        TempDir copy;
        ASSERT_EQ(runProcess({"/bin/cp", "-a", tmp / "center", copy / "c"}).exitCode, 0);
        zktest::writeFile(copy / ("c/" + c.file), readFile(copy / ("c/" + c.file)) + c.append);
        const auto refused = verify(copy / "c", tmp / "k.pub");
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find(c.line), std::string::npos) << refused.err;
    }
    // The option -W makes a key without a password, so minisign does not stop to ask for one.
    ASSERT_EQ(runProcess({"/usr/bin/minisign", "-G", "-W", "-p", tmp / "other.pub", "-s",
                          tmp / "other.key"})
                  .exitCode,
              0);
    // The center is unchanged here. Only the key differs, and its id is not the one in the
    // signature.
    const auto untrusted = verify(tmp / "center", tmp / "other.pub");
    EXPECT_EQ(untrusted.exitCode, 1);
    EXPECT_NE(untrusted.err.find("signed by the untrusted key"), std::string::npos);
}

TEST(Signing, AKeyMadeByMinisignSignsAndSerialsCountOn) {
    TempDir tmp;
    ASSERT_EQ(
        runProcess({"/usr/bin/minisign", "-G", "-W", "-p", tmp / "m.pub", "-s", tmp / "m.key"})
            .exitCode,
        0);
    const auto published = publish(tmp / "center", tmp / "m.key");
    ASSERT_EQ(published.exitCode, 0) << published.err;
    EXPECT_EQ(runProcess({"/usr/bin/minisign", "-V", "-p", tmp / "m.pub", "-m",
                          tmp / "center/simpleversion.rar"})
                  .exitCode,
              0);
    EXPECT_EQ(verify(tmp / "center", tmp / "m.pub").exitCode, 0);
    // Read before the second publication, so the minute of slack below must cover the time that
    // run takes.
    const int64_t now = time(nullptr);

    // The next publication counts on; a given serial below it is refused.
    ASSERT_EQ(publish(tmp / "center", tmp / "m.key", {"--expires-days", "2"}).exitCode, 0);
    const zktrust::Statement two = statementOf(tmp / "center");
    EXPECT_EQ(two.serial, 2u);
    EXPECT_LE(two.expires, now + 2 * 86400 + 60);
    const auto lower = publish(tmp / "center", tmp / "m.key", {"--serial", "1"});
    // A refused serial has its own exit code, apart from the 1 that a wrong password gives.
    EXPECT_EQ(lower.exitCode, 3);
    EXPECT_NE(lower.err.find("--serial 1 is below the serial 2"), std::string::npos) << lower.err;
    // Serials must not go down but may skip: 40 may follow 2.
    ASSERT_EQ(publish(tmp / "center", tmp / "m.key", {"--serial", "40"}).exitCode, 0);
    EXPECT_EQ(statementOf(tmp / "center").serial, 40u);
}

}  // namespace
