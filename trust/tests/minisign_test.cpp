// The minisign formats against the real minisign program, in both directions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.h"
#include "trust/center_check.h"
#include "trust/minisign.h"
#include "trust/sha256.h"

namespace {

using zktest::readFile;
using zktest::runProcess;
using zktest::writeFile;

// Runs minisign with `password` (if any) on its standard input, as a terminal user would type it.
zktest::ProcessResult minisign(const std::string& arguments, const std::string& password = "") {
    // The password goes in twice because minisign asks for it again when it makes a key. It
    // travels in the environment and is quoted in the command, so "pass word" arrives whole.
    // `arguments` is pasted into a shell line as it is: a caller has to quote whatever holds
    // blanks, as the -t options below do.
    const std::string input = password.empty() ? "" : "printf '%s\\n%s\\n' \"$PW\" \"$PW\" | ";
    return runProcess({"/bin/sh", "-c", input + ZK_MINISIGN_PATH " " + arguments}, "",
                      {"PW=" + password});
}

// Takes a path and hashes the file's present content, so a call after writeFile sees the change.
// EXPECT is used since gtest's ASSERT macros need a function returning void; after a failure the
// test goes on with a zeroed hash.
zktrust::Prehash prehashOf(const std::string& path) {
    zktrust::Prehash hash{};
    EXPECT_TRUE(zktrust::prehashFile(path, hash));
    return hash;
}

// Shows the file's text on failure, for minisign wrote it and not the test.
zktrust::PublicKey publicKeyFrom(const std::string& path) {
    zktrust::PublicKey key;
    EXPECT_TRUE(zktrust::parsePublicKey(readFile(path), key)) << readFile(path);
    return key;
}

// One signature by minisign is checked against the right file, a changed file, a changed comment,
// a foreign key and a pair of keys, and each must give its own result.
TEST(Minisign, SignatureByMinisignVerifiesAndTamperingIsNamed) {
    zktest::TempDir dir;
    ASSERT_EQ(minisign("-G -W -p " + dir / "k.pub" + " -s " + dir / "k.key").exitCode, 0);
    writeFile(dir / "file", std::string(100000, 'x') + "end");
    // verify treats the trusted comment as plain text: this one lacks the registry keys
    // parseStatement requires and is still valid.
    const std::string statement = "serial=3 expires=2030-01-01T00:00:00Z other=1";
    ASSERT_EQ(minisign("-S -s " + dir / "k.key" + " -m " + dir / "file" + " -t '" + statement + "'")
                  .exitCode,
              0);

    const std::vector<zktrust::PublicKey> keys{publicKeyFrom(dir / "k.pub")};
    zktrust::Signature signature;
    // minisign puts the signature beside the file, under the file's name with .minisig added.
    ASSERT_TRUE(zktrust::parseSignature(readFile(dir / "file.minisig"), signature));
    EXPECT_EQ(signature.trustedComment, statement);
    // The key id as minisign names it in the public key's comment.
    EXPECT_NE(readFile(dir / "k.pub").find(zktrust::keyIdText(keys[0].id)), std::string::npos);

    zktrust::PublicKey signer;
    EXPECT_EQ(zktrust::verify(keys, signature, prehashOf(dir / "file"), &signer),
              zktrust::SignatureCheck::Valid);
    // With several trusted keys the caller learns from `signer` which one matched.
    EXPECT_EQ(signer.id, keys[0].id);

    // Just the last of 100003 bytes changes, which shows that the prehash covers the file to its
    // end.
    writeFile(dir / "file", std::string(100000, 'x') + "enD");
    EXPECT_EQ(zktrust::verify(keys, signature, prehashOf(dir / "file")),
              zktrust::SignatureCheck::BadSignature);
    // The signed content is put back first, so that the changed comment is the one thing wrong in
    // the next check.
    writeFile(dir / "file", std::string(100000, 'x') + "end");
    // The file's own signature still holds here. It is the global signature, made over the first
    // signature and the comment, that fails, and the result must tell the two apart.
    zktrust::Signature changed = signature;
    changed.trustedComment = "serial=4 expires=2030-01-01T00:00:00Z other=1";
    EXPECT_EQ(zktrust::verify(keys, changed, prehashOf(dir / "file")),
              zktrust::SignatureCheck::BadTrustedComment);

    // The signature names its key by id, and that id is not among the keys given: the answer is
    // "unknown key", not "bad signature".
    ASSERT_EQ(minisign("-G -W -p " + dir / "other.pub" + " -s " + dir / "other.key").exitCode, 0);
    EXPECT_EQ(
        zktrust::verify({publicKeyFrom(dir / "other.pub")}, signature, prehashOf(dir / "file")),
        zktrust::SignatureCheck::UnknownKey);
    // Either of two trusted keys (a rotation) is enough.
    std::vector<zktrust::PublicKey> both;
    // The key that signed comes second, so the search must go on past the first. The blank line at
    // the end must not count as a broken key.
    ASSERT_TRUE(zktrust::parsePublicKeys(
        readFile(dir / "other.pub") + readFile(dir / "k.pub") + "\n", both));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(zktrust::verify(both, signature, prehashOf(dir / "file")),
              zktrust::SignatureCheck::Valid);
}

TEST(Minisign, KeyWithoutPasswordFromMinisignSignsWhatMinisignVerifies) {
    zktest::TempDir dir;
    ASSERT_EQ(minisign("-G -W -p " + dir / "k.pub" + " -s " + dir / "k.key").exitCode, 0);
    // Reading and opening are two steps: parsing tells whether the key is protected, so a caller
    // knows if it must ask for a password before openSecretKey.
    zktrust::SecretKeyFile file;
    ASSERT_TRUE(zktrust::parseSecretKeyFile(readFile(dir / "k.key"), file));
    EXPECT_FALSE(file.encrypted);
    zktrust::SecretKey key;
    std::string error;
    // An empty password is right for a key that isn't encrypted.
    ASSERT_TRUE(zktrust::openSecretKey(file, "", key, &error)) << error;

    writeFile(dir / "file", "content");
    // Written to the name minisign -V looks for by itself, so the call below needs no -x.
    writeFile(dir / "file.minisig",
              zktrust::sign(key, prehashOf(dir / "file"), "serial=1 center=example"));
    const zktest::ProcessResult checked =
        minisign("-V -p " + dir / "k.pub" + " -m " + dir / "file");
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    // minisign prints the trusted comment once the global signature has been verified too, so this
    // line shows that both signatures made here are right.
    EXPECT_NE(checked.out.find("Trusted comment: serial=1 center=example"), std::string::npos)
        << checked.out;
    // One letter in another case is enough for refusal. It also shows that the success above came
    // from the content and not from minisign accepting whatever it is given.
    writeFile(dir / "file", "Content");
    EXPECT_NE(minisign("-V -p " + dir / "k.pub" + " -m " + dir / "file").exitCode, 0);
}

// First minisign's protected key is opened here, then a key protected here is used by minisign,
// each with a wrong password as well.
TEST(Minisign, PasswordProtectedKeysBothWays) {
    zktest::TempDir dir;
    // minisign's own key, with its own (expensive) scrypt limits.
    ASSERT_EQ(minisign("-G -p " + dir / "m.pub" + " -s " + dir / "m.key", "pass word").exitCode, 0);
    zktrust::SecretKeyFile file;
    ASSERT_TRUE(zktrust::parseSecretKeyFile(readFile(dir / "m.key"), file));
    EXPECT_TRUE(file.encrypted);
    zktrust::SecretKey key;
    std::string error;
    // Tried before the right password on the same `file`, so a failed attempt must not spoil the
    // parsed key. The message has to come from the key's checksum, as any password yields some
    // bytes.
    EXPECT_FALSE(zktrust::openSecretKey(file, "wrong", key, &error));
    EXPECT_EQ(error, "wrong password for that key");
    ASSERT_TRUE(zktrust::openSecretKey(file, "pass word", key, &error)) << error;
    // The id lies in the encrypted part of minisign's secret key, so its match with the public
    // file shows that the decryption was right.
    EXPECT_EQ(key.id, publicKeyFrom(dir / "m.pub").id);

    // A key made here, protected with lower limits, opens in minisign and signs.
    zktrust::PublicKey ownPublic;
    zktrust::SecretKey ownSecret;
    zktrust::generateKeyPair(ownPublic, ownSecret);
    writeFile(dir / "own.pub", zktrust::formatPublicKey(ownPublic));
    // The scrypt limits are stored in the key file, so minisign derives with these (1048576 and
    // 16777216) and not with its costly defaults; the test stays fast.
    writeFile(dir / "own.key", zktrust::formatSecretKey(ownSecret, "geheim", {1 << 20, 1 << 24}));
    writeFile(dir / "file", "signed by minisign with a key made here");
    // The helper sends the password twice; signing needs the first line only.
    const zktest::ProcessResult signedIt =
        minisign("-S -s " + dir / "own.key" + " -m " + dir / "file" + " -t 'serial=9'", "geheim");
    ASSERT_EQ(signedIt.exitCode, 0) << signedIt.err;
    zktrust::Signature signature;
    ASSERT_TRUE(zktrust::parseSignature(readFile(dir / "file.minisig"), signature));
    // Verified with the public key as read from own.pub, which tests formatPublicKey along with
    // the secret key's format.
    EXPECT_EQ(zktrust::verify({publicKeyFrom(dir / "own.pub")}, signature, prehashOf(dir / "file")),
              zktrust::SignatureCheck::Valid);
    // Any exit code but 0 counts as refusal, since minisign's particular code for a wrong password
    // doesn't matter here.
    EXPECT_EQ(minisign("-S -s " + dir / "own.key" + " -m " + dir / "file", "wrong").exitCode == 0,
              false);
}

TEST(Minisign, MalformedFilesAreRefused) {
    zktrust::PublicKey publicKey;
    zktrust::SecretKey secretKey;
    zktrust::generateKeyPair(publicKey, secretKey);
    // Just the form is examined below, so it makes no difference which prehash is signed.
    const std::string good = zktrust::sign(secretKey, zktrust::Prehash{}, "serial=1");
    zktrust::Signature signature;
    // The untouched text must be readable first; otherwise the refusals below could come from
    // something other than the change made to each.
    ASSERT_TRUE(zktrust::parseSignature(good, signature));

    // Four lines: the untrusted comment, the signature, the trusted comment and the global
    // signature, at indexes 0 to 3.
    const std::vector<std::string> lines = zktest::lines(good);
    auto joined = [](const std::vector<std::string>& parts) {
        std::string text;
        for (const std::string& part : parts)
            text += part + "\n";
        return text;
    };
    std::string legacy = lines[1];
    legacy[1] = 'Q';  // "RUQ..." is the base64 of "Ed" (the older form that signs the whole file)
    // The texts go from empty to nearly right. Among them, one "=" added to a complete line is too
    // much, text after the fourth line is not ignored, and a trusted comment of 2000 bytes is over
    // minisign's bound of 1024.
    const std::vector<std::string> cases = {
        "",
        "garbage\n",
        joined({lines[0], lines[1], lines[2]}),                          // no global signature
        joined({lines[0], lines[1], "comment: x", lines[3]}),            // not a trusted comment
        joined({lines[0], lines[1].substr(1), lines[2], lines[3]}),      // cut base64
        joined({lines[0], legacy, lines[2], lines[3]}),                  // other algorithm
        joined({lines[0], lines[1], lines[2], lines[3], "extra line"}),  // trailing text
        joined({lines[0], lines[1] + "=", lines[2], lines[3]}),
        joined({lines[0], lines[1], "trusted comment: " + std::string(2000, 'a'), lines[3]}),
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(zktrust::parseSignature(text, signature)) << text;

    zktrust::PublicKey key;
    // "RWQ=" is proper base64, but of 2 bytes, where a public key takes 42: 2 for the algorithm, 8
    // for the id and 32 for the key.
    EXPECT_FALSE(zktrust::parsePublicKey("untrusted comment: x\nRWQ=\n", key));
    // parsePublicKey reads exactly one key, so a further line makes it fail.
    EXPECT_FALSE(zktrust::parsePublicKey(zktrust::formatPublicKey(publicKey) + "more\n", key));
    std::vector<zktrust::PublicKey> keys;
    // A comment line alone is no key, and a list without keys is a failure, not an empty success.
    EXPECT_FALSE(zktrust::parsePublicKeys("untrusted comment: only a comment\n", keys));
    // One bad line refuses the whole text, even after a good key, so a damaged key can't drop out
    // unnoticed.
    EXPECT_FALSE(zktrust::parsePublicKeys(zktrust::formatPublicKey(publicKey) + "junk\n", keys));
    zktrust::SecretKeyFile file;
    // The two kinds of file look alike, a comment line and a base64 line, so the parser has to
    // tell them apart by what the base64 holds.
    EXPECT_FALSE(zktrust::parseSecretKeyFile(zktrust::formatPublicKey(publicKey), file));
}

// A secret key in a file of trusted keys is told apart from the public keys, plain or
// protected, alone or among public keys; public keys and other text are not secret keys.
TEST(Minisign, ASecretKeyAmongTrustedKeysIsFound) {
    zktrust::PublicKey publicKey;
    zktrust::SecretKey secretKey;
    zktrust::generateKeyPair(publicKey, secretKey);
    const std::string publicText = zktrust::formatPublicKey(publicKey);
    // An empty password leaves the key unprotected; the same secret is sealed on the next line.
    const std::string plain = zktrust::formatSecretKey(secretKey, "", {1 << 20, 1 << 24});
    const std::string sealed = zktrust::formatSecretKey(secretKey, "geheim", {1 << 20, 1 << 24});
    // The secret key stands alone, directly after a public key, and after a blank line, so the
    // search must look through the whole text and not just at its start.
    for (const std::string& text : {plain, sealed, publicText + plain, publicText + "\n" + sealed})
        EXPECT_TRUE(zktrust::holdsSecretKey(text)) << text;
    // The literal is wrapped in std::string because the elements of a braced list in a range-for
    // must all have one type.
    for (const std::string& text :
         {publicText, publicText + publicText, std::string("garbage\n"), std::string()})
        EXPECT_FALSE(zktrust::holdsSecretKey(text)) << text;
}

// libsodium's base64 decoder takes any byte above 0x7f for a digit: such a line must not read as
// the key or signature it resembles (a fuzz finding, fuzz/corpus/*/finding-high-byte-*).
TEST(Minisign, BytesOutsideTheBase64AlphabetAreRefused) {
    zktrust::PublicKey publicKey;
    zktrust::SecretKey secretKey;
    zktrust::generateKeyPair(publicKey, secretKey);
    // Replaces the middle character of the given line, counted from 0. The length stays the same,
    // so a refusal is due to the byte itself and not to a line that is too short or too long.
    auto withHighByte = [](const std::string& text, size_t line) {
        std::vector<std::string> lines = zktest::lines(text);
        lines[line][lines[line].size() / 2] = '\xda';
        std::string out;
        for (const std::string& l : lines)
            out += l + "\n";
        return out;
    };
    const std::string publicText = zktrust::formatPublicKey(publicKey);
    const std::string signatureText = zktrust::sign(secretKey, zktrust::Prehash{}, "serial=1");
    // Without a password no key is derived, so the scrypt limits may be 0.
    const std::string secretText = zktrust::formatSecretKey(secretKey, "", {0, 0});
    zktrust::PublicKey key;
    std::vector<zktrust::PublicKey> keys;
    zktrust::Signature signature;
    zktrust::SecretKeyFile file;
    // The unchanged texts must parse, or the refusals below would prove nothing.
    ASSERT_TRUE(zktrust::parsePublicKey(publicText, key));
    ASSERT_TRUE(zktrust::parseSignature(signatureText, signature));
    ASSERT_TRUE(zktrust::parseSecretKeyFile(secretText, file));
    EXPECT_FALSE(zktrust::parsePublicKey(withHighByte(publicText, 1), key));
    // The parser for several keys gets the same damaged line as the one for a single key, since
    // either may be given a user's file.
    EXPECT_FALSE(zktrust::parsePublicKeys(withHighByte(publicText, 1), keys));
    EXPECT_FALSE(zktrust::parseSignature(withHighByte(signatureText, 1), signature));
    EXPECT_FALSE(zktrust::parseSignature(withHighByte(signatureText, 3), signature));
    EXPECT_FALSE(zktrust::parseSecretKeyFile(withHighByte(secretText, 1), file));
}

// The check's memory as the check reads it from "trusted.serials".
zktrust::SerialMemory memoryOf(const std::string& text) {
    // parse refuses an empty text, so a test that wants an empty memory has to use a default
    // SerialMemory instead.
    zktrust::SerialMemory memory;
    EXPECT_TRUE(zktrust::SerialMemory::parse(text, memory)) << text;
    return memory;
}

// Each way a version list can be refused has its own verdict and reason. The table changes one
// thing at a time around a good signature.
TEST(CenterCheck, EachRefusalIsNamed) {
    zktrust::PublicKey publicKey, otherPublic, oldPublic;
    zktrust::SecretKey secretKey, otherSecret, oldSecret;
    zktrust::generateKeyPair(publicKey, secretKey);
    zktrust::generateKeyPair(otherPublic, otherSecret);
    zktrust::generateKeyPair(oldPublic, oldSecret);
    // Another key under the trusted key's id, given first.
    zktrust::PublicKey twin;
    zktrust::SecretKey twinSecret;
    zktrust::generateKeyPair(twin, twinSecret);
    // The public and the secret half both take the id: the signature copies it from the secret
    // key, and the check looks for candidates by the public one.
    twin.id = publicKey.id;
    twinSecret.id = publicKey.id;
    // A rotation: the old and the new key both trusted.
    const std::vector<zktrust::PublicKey> keys{twin, oldPublic, publicKey};
    const zktrust::Prehash hash{{1, 2, 3}};
    const int64_t now = 1900000000;  // 2030-03-17T17:46:40Z
    const std::string hex(64, 'a');
    // `extra` has to begin with a blank, as it is appended directly to the last value.
    auto statement = [&hex](const std::string& serial, const std::string& expires,
                            const std::string& extra = "") {
        return "serial=" + serial + " expires=" + expires +
               " registry-size=10 registry-sha256=" + hex + extra;
    };
    const std::string future = "2031-01-01T00:00:00Z";
    const std::string id = zktrust::keyIdText(publicKey.id);
    const std::string oldId = zktrust::keyIdText(oldPublic.id);
    const std::string five = zktrust::sign(secretKey, hash, statement("5", future));
    // Covers the prehash and the statement together, so the same version list under another
    // statement is another publication.
    const std::string fiveDigest = zktrust::publicationDigest(hash, statement("5", future));
    // The memory as an older build wrote it: per key id and center name.
    const std::string olderBuild = id + " 5 \n" + id + " 9 north\n";
    std::string legacy = five;
    // The line break ends the comment, so + 1 is the signature line's first character and + 2 its
    // second.
    legacy[legacy.find('\n') + 2] = 'W';  // "RW..." is the base64 of "Ed": the whole file signed

    // Strings stand for the inputs, so that a case can be read as a row: the signature file, the
    // memory file and the center asked for.
    struct Case {
        std::string name;
        std::string signature;  // "-" for none
        std::string memory;     // "trusted.serials"
        std::string center;
        zktrust::Verdict verdict;
        std::string reason;
    };
    // With no center asked for, the highest serial of all lines counts, whatever key or name it
    // stands under: serial 8 for "south" is a replay after 9 for "north", and the old key's serial
    // 1 is one after the new key's 2. When "north" is asked for, its own lines count alone, so 6
    // passes after 5 although "south" is at 7. Expiry is exact to the second: `now` has expired,
    // `now` + 1 has not.
    const std::vector<Case> cases = {
        {"good", zktrust::sign(secretKey, hash, statement("6", future)), id + " 5 \n", "",
         zktrust::Verdict::Accepted, ""},
        {"the twin under the same id does not hide the key", five, "", "",
         zktrust::Verdict::Accepted, ""},
        {"same publication again", five, id + " 5  " + fiveDigest + "\n", "",
         zktrust::Verdict::Accepted, ""},
        {"same serial, another publication",
         zktrust::sign(secretKey, hash, statement("5", future, " center=north")),
         id + " 5  " + fiveDigest + "\n", "", zktrust::Verdict::SerialReused,
         "serial 5 was accepted before from key " + id +
             " for another publication: a new publication needs a higher serial"},
        {"unsigned", "-", "", "", zktrust::Verdict::Unsigned, "the version list is not signed"},
        {"garbage", "RIFF\n", "", "", zktrust::Verdict::SignatureUnreadable,
         "the signature file is no minisign signature"},
        {"legacy form", legacy, "", "", zktrust::Verdict::SignatureUnreadable,
         "the signature file is of minisign's legacy form (\"Ed\", the whole file signed); only "
         "the prehashed form (\"ED\", minisign's default) is accepted"},
        {"comment over the bound", zktrust::sign(secretKey, hash, std::string(1025, 'c')), "", "",
         zktrust::Verdict::SignatureUnreadable,
         "the signature file is a signature whose trusted comment is longer than minisign's "
         "bound of 1024 bytes"},
        {"other key", zktrust::sign(otherSecret, hash, statement("6", future)), "", "",
         zktrust::Verdict::UntrustedKey,
         "the version list is signed by the untrusted key " + zktrust::keyIdText(otherPublic.id)},
        {"other file", zktrust::sign(secretKey, zktrust::Prehash{}, statement("6", future)), "", "",
         zktrust::Verdict::BadSignature,
         "the version list does not match its signature by key " + id},
        {"no statement", zktrust::sign(secretKey, hash, "timestamp:1"), "", "",
         zktrust::Verdict::StatementUnreadable,
         "the signed statement is unreadable: \"timestamp:1\" is no key=value pair"},
        {"expired", zktrust::sign(secretKey, hash, statement("6", "2030-01-01T00:00:00Z")), "", "",
         zktrust::Verdict::Expired, "the center expired at 2030-01-01T00:00:00Z"},
        {"expired an hour ago",
         zktrust::sign(secretKey, hash, statement("6", zktrust::formatUtcTime(now - 3600))), "", "",
         zktrust::Verdict::Expired, "the center expired at 2030-03-17T16:46:40Z"},
        {"expires this second",
         zktrust::sign(secretKey, hash, statement("6", zktrust::formatUtcTime(now))), "", "",
         zktrust::Verdict::Expired, "the center expired at 2030-03-17T17:46:40Z"},
        {"expires in a second",
         zktrust::sign(secretKey, hash, statement("6", zktrust::formatUtcTime(now + 1))), "", "",
         zktrust::Verdict::Accepted, ""},
        {"replayed", zktrust::sign(secretKey, hash, statement("4", future)), olderBuild, "",
         zktrust::Verdict::Replayed,
         "serial 4 is older than serial 9 accepted before from key " + id},
        {"replayed without center= after a named serial",
         zktrust::sign(secretKey, hash, statement("1", future)), id + " 5  " + fiveDigest + "\n",
         "", zktrust::Verdict::Replayed,
         "serial 1 is older than serial 5 accepted before from key " + id},
        {"replayed under another center= name",
         zktrust::sign(secretKey, hash, statement("8", future, " center=south")), olderBuild, "",
         zktrust::Verdict::Replayed,
         "serial 8 is older than serial 9 accepted before from key " + id},
        {"the old key's last center after the new key's",
         zktrust::sign(oldSecret, hash, statement("1", future)), id + " 2  " + fiveDigest + "\n",
         "", zktrust::Verdict::Replayed,
         "serial 1 is older than serial 2 accepted before from key " + id},
        {"the old key's next center", zktrust::sign(oldSecret, hash, statement("3", future)),
         id + " 2  " + fiveDigest + "\n", "", zktrust::Verdict::Accepted, ""},
        {"a named center's own sequence",
         zktrust::sign(secretKey, hash, statement("6", future, " center=north")),
         id + " 5 north\n" + id + " 7 south\n", "north", zktrust::Verdict::Accepted, ""},
        {"replayed in the named center's sequence",
         zktrust::sign(secretKey, hash, statement("8", future, " center=north")), olderBuild,
         "north", zktrust::Verdict::Replayed,
         "serial 8 is older than serial 9 accepted before from key " + id},
        {"misnamed", zktrust::sign(secretKey, hash, statement("9", future, " center=north")), "",
         "south", zktrust::Verdict::WrongCenter, "the center is named \"north\", not \"south\""},
    };
    for (const Case& c : cases) {
        // The empty string means that nothing has been accepted so far; memoryOf would report it
        // as a failure.
        const zktrust::SerialMemory memory =
            c.memory.empty() ? zktrust::SerialMemory() : memoryOf(c.memory);
        // A null pointer means that there is no signature file, which is "unsigned"; a file that
        // can't be read as a signature gets another verdict.
        const zktrust::CenterCheck result = zktrust::checkVersionList(
            keys, c.signature == "-" ? nullptr : &c.signature, hash, now, memory, c.center);
        EXPECT_EQ(result.verdict, c.verdict) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
    }
    // The digest handed back must equal the one used in the memory lines above, since that is how
    // the same publication is recognized next time.
    EXPECT_EQ(zktrust::checkVersionList(keys, &five, hash, now, {}, "").digest, fiveDigest);

    // A trusted comment changed after signing.
    std::string changed = zktrust::sign(secretKey, hash, statement("6", future));
    // "serial=6" and "serial=7" are both 8 characters long, so the text keeps its form and the
    // global signature is what fails.
    changed.replace(changed.find("serial=6"), 8, "serial=7");
    EXPECT_EQ(zktrust::checkVersionList(keys, &changed, hash, now, {}, "").verdict,
              zktrust::Verdict::BadTrustedComment);
    // Signed by the twin: the trusted key does not match, the twin is tried as well.
    const std::string byTwin = zktrust::sign(twinSecret, hash, statement("6", future));
    EXPECT_EQ(zktrust::checkVersionList(keys, &byTwin, hash, now, {}, "").verdict,
              zktrust::Verdict::Accepted);
    // With the twin left out, the id still matches a trusted key. The verdict is therefore a bad
    // signature and not an untrusted key.
    EXPECT_EQ(zktrust::checkVersionList({publicKey}, &byTwin, hash, now, {}, "").verdict,
              zktrust::Verdict::BadSignature);
}

// What the check remembers: one sequence per center, whichever key signed; an older build's
// lines taken into it; a repeated check that changes nothing; no empty file.
TEST(SerialMemory, OneSequencePerCenterAndWhatTheCheckWrites) {
    const std::string digest(64, 'b');
    // Fills in what the check would pass on after accepting a publication: its serial, the signing
    // key's id and the digest.
    auto accepted = [](uint64_t serial, const std::string& key, const std::string& d) {
        zktrust::SerialMemory::Accepted a;
        a.serial = serial;
        a.keyId = key;
        a.digest = d;
        return a;
    };
    zktrust::SerialMemory memory = memoryOf("AAAA 7 \nAAAA 2 north\nBBBB 9 south\n");
    // An empty name asks for the highest serial of all lines, so this is 9 from "south" under key
    // BBBB and not the 7 of the unnamed line.
    EXPECT_EQ(memory.highest("").serial, 9u);
    EXPECT_EQ(memory.highest("").keyId, "BBBB");
    EXPECT_EQ(memory.highest("north").serial, 2u);
    // `known` tells a center without an entry from one accepted at serial 0.
    EXPECT_FALSE(memory.highest("east").known);
    // remember returns true when the memory has changed and needs writing. Serial 8 is below 9, so
    // nothing happens.
    EXPECT_FALSE(memory.remember("", accepted(8, "CCCC", digest)));
    // Serial 3 is compared with north's own 2, not with south's 9, and the new key CCCC carries on
    // the sequence of AAAA.
    EXPECT_TRUE(memory.remember("north", accepted(3, "CCCC", digest)));
    // 10 is above all three lines and is remembered without a name, so it replaces them all.
    EXPECT_TRUE(memory.remember("", accepted(10, "CCCC", digest)));
    // The installation's one sequence becomes one line.
    EXPECT_EQ(memory.format(), "CCCC 10  " + digest + "\n");
    // The same publication again changes nothing, so a repeated check needs no write.
    EXPECT_FALSE(memory.remember("", accepted(10, "CCCC", digest)));
    // Another digest at the same serial must not take the place of the first; the digest read back
    // below is still the one of "b"s.
    EXPECT_FALSE(memory.remember("", accepted(10, "CCCC", std::string(64, 'c'))));
    // Key lists have a sequence of their own, so serial 10 is new there although the version lists
    // have reached it.
    EXPECT_TRUE(
        memory.remember("", accepted(10, "CCCC", digest), zktrust::SerialMemory::Kind::KeyList));
    EXPECT_EQ(memory.highest("").serial, 10u);
    // Both kinds must survive the way through the file's text, each found again under its own
    // kind.
    zktrust::SerialMemory read = memoryOf(memory.format());
    EXPECT_EQ(read.format(), memory.format());
    EXPECT_EQ(read.highest("", zktrust::SerialMemory::Kind::KeyList).serial, 10u);
    EXPECT_EQ(read.highest("").digest, digest);
    // A line of an older build at the same serial takes the digest.
    zktrust::SerialMemory older = memoryOf("AAAA 7 \n");
    // True although serial 7 is not higher: the line had no digest, and with one another
    // publication under serial 7 can be told apart from now on.
    EXPECT_TRUE(older.remember("", accepted(7, "AAAA", digest)));

    // In turn: nothing at all, blank lines, no serial, a serial that is no number, no key id, a
    // serial above the 64-bit maximum 18446744073709551615, and a digest that isn't hex. An empty
    // file is an error too, not a memory in which nothing was accepted yet.
    for (const std::string bad : {"", "\n\n", "AAAA\n", "AAAA x \n", " 1 c\n",
                                  "AAAA 99999999999999999999 \n", "AAAA 1 c notadigest\n"}) {
        zktrust::SerialMemory damaged;
        EXPECT_FALSE(zktrust::SerialMemory::parse(bad, damaged)) << bad;
    }
}

// The registry is compared with the statement whole: a digest that differs in its last byte only,
// or a size one off, refuses it.
TEST(CenterCheck, TheRegistryMatchesItsStatementInEveryByte) {
    zktest::TempDir dir;
    writeFile(dir / "registry.rar", "the registry's bytes");
    zktrust::Statement statement;
    // sha256File wants a long long, while registrySize is an int64_t, which is another type where
    // int64_t is a long; hence the detour through a local.
    long long size = 0;
    ASSERT_TRUE(zktrust::sha256File(dir / "registry.rar", statement.registrySha256, size));
    statement.registrySize = size;
    std::string reason;
    EXPECT_TRUE(zktrust::registryMatchesStatement(dir / "registry.rar", statement, reason));
    // The first, a middle and the last of the digest's 32 bytes. Flipping one bit by XOR changes
    // the byte whatever its value, so the case doesn't depend on the file's digest.
    for (const size_t at : {size_t(0), size_t(16), size_t(31)}) {
        // A fresh copy in each round, so that one byte at a time is wrong.
        zktrust::Statement other = statement;
        other.registrySha256[at] ^= 0x01;
        EXPECT_FALSE(zktrust::registryMatchesStatement(dir / "registry.rar", other, reason)) << at;
        EXPECT_NE(reason.find("is not the one the signed statement names"), std::string::npos);
    }
    zktrust::Statement longer = statement;
    // The digest still fits the file here, so the size alone must cause the refusal.
    ++longer.registrySize;
    EXPECT_FALSE(zktrust::registryMatchesStatement(dir / "registry.rar", longer, reason));
    // A registry that can't be read gets a reason of its own, with the system's text for the
    // error, and isn't reported as a mismatch.
    EXPECT_FALSE(zktrust::registryMatchesStatement(dir / "missing.rar", statement, reason));
    EXPECT_EQ(reason, "the registry " + dir / "missing.rar" +
                          " cannot be read (No such file or directory)");
}

TEST(Sha256, IncrementalMatchesKnownDigests) {
    zktrust::Sha256 hash;
    // With no update before it, finish gives the digest of empty input. The same object is used
    // again below, so finish must also put it back to its starting state.
    EXPECT_EQ(zktrust::toHex(hash.finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // "ab" and "c" in two calls must give the digest of "abc": how the input is divided has no
    // influence.
    hash.update("ab", 2);
    hash.update("c", 1);
    const zktrust::Sha256Digest abc = hash.finish();
    EXPECT_EQ(zktrust::toHex(abc),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    zktrust::Sha256Digest parsed{};
    // Capital letters are read as well, though toHex writes small ones.
    EXPECT_TRUE(zktrust::parseSha256Hex(
        "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", parsed));
    EXPECT_EQ(parsed, abc);
    // One digit short, then the right length with a letter that is no hex digit: length and
    // alphabet are checked separately.
    EXPECT_FALSE(zktrust::parseSha256Hex(std::string(63, 'a'), parsed));
    EXPECT_FALSE(zktrust::parseSha256Hex(std::string(63, 'a') + "g", parsed));
}

}  // namespace
