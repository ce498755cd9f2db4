// The root role's files: trusted keys with a threshold, key lists and their root signatures,
// signed here and by the real minisign program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.h"
#include "trust/key_list.h"

namespace {

using zktest::readFile;
using zktest::runProcess;
using zktest::writeFile;

// Makes a fresh key pair on construction. Keys and their ids differ from run to run, so expected
// texts have to build ids with keyIdText.
struct Pair {
    zktrust::PublicKey publicKey;
    zktrust::SecretKey secretKey;
    Pair() { zktrust::generateKeyPair(publicKey, secretKey); }
};

// Hashes a text held in memory the way a file's content is hashed before signing, so the lists
// below need no files.
zktrust::Prehash prehashOf(const std::string& text) {
    zktrust::Prehasher hasher;
    hasher.update(text.data(), text.size());
    return hasher.finish();
}

// A file of trusted keys is the keys' own texts one after the other, with an optional threshold
// line.
TEST(TrustedKeys, KeysAndTheirThreshold) {
    Pair a, b;
    const std::string two =
        zktrust::formatPublicKey(a.publicKey) + zktrust::formatPublicKey(b.publicKey);
    zktrust::TrustedKeys keys;
    std::string error;
    ASSERT_TRUE(zktrust::parseTrustedKeys(two, keys, &error)) << error;
    EXPECT_EQ(keys.keys.size(), 2u);
    // Without a threshold line one signer is enough.
    EXPECT_EQ(keys.threshold, 1u);
    // The same object is parsed into again; its threshold must go from 1 to 2, not keep the
    // earlier value.
    ASSERT_TRUE(zktrust::parseTrustedKeys(two + "threshold=2\n", keys, &error)) << error;
    EXPECT_EQ(keys.threshold, 2u);
    // threshold=1 given twice is refused although both lines agree. The last case holds a
    // threshold and no key: the missing key is reported, not a threshold above 0 keys.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {two + "threshold=3\n", "give the threshold 3, above the 2 key(s) they hold"},
        {two + "threshold=0\n", "give threshold=0, which is no number from 1"},
        {two + "threshold=x\n", "give threshold=x, which is no number from 1"},
        {two + "threshold=1\nthreshold=1\n", "give threshold= twice"},
        {"threshold=1\n", "hold no minisign public key"},
    };
    for (const auto& [text, reason] : bad) {
        EXPECT_FALSE(zktrust::parseTrustedKeys(text, keys, &error)) << text;
        // Whole texts are compared, so rewording a reason in the library needs the same change
        // here. The five reasons differ, so one left over from the case before would be noticed.
        EXPECT_EQ(error, reason) << text;
    }
}

TEST(KeyList, ReadsWritesAndRefusesWhatIsNotOne) {
    Pair online;
    zktrust::KeyList list;
    list.serial = 7;
    // 21990 days and 64000 seconds after 1970-01-01; 64000 = 17 * 3600 + 46 * 60 + 40, hence the
    // 17:46:40 expected below.
    list.expires = 1900000000;
    list.keys = {online.publicKey};
    const std::string text = zktrust::formatKeyList(list);
    EXPECT_EQ(text.substr(0, text.find('\n')), "serial=7 expires=2030-03-17T17:46:40Z");
    zktrust::KeyList read;
    std::string error;
    // The line break put in front shows that a blank line before the statement is skipped.
    ASSERT_TRUE(zktrust::parseKeyList("\n" + text, read, &error)) << error;
    EXPECT_EQ(read.serial, 7u);
    EXPECT_EQ(read.expires, list.expires);
    ASSERT_EQ(read.keys.size(), 1u);
    EXPECT_EQ(read.keys[0].key, online.publicKey.key);
    const std::string keys = zktrust::formatPublicKey(online.publicKey);
    // Each text breaks one rule: no statement, a required key missing, a key given twice, no
    // online key, text after the keys, and a size one byte over the bound. The last holds nothing
    // but line breaks and must be refused for its size, not for its missing statement.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {keys, "it has no statement (serial=N expires=T) before its keys"},
        {"serial=1\n" + keys, "its statement has no expires="},
        {"serial=1 serial=2 expires=2030-01-01T00:00:00Z\n" + keys, "serial= is given twice"},
        {"serial=1 expires=2030-01-01T00:00:00Z\n",
         "it holds no online key, or a line that is none"},
        {"serial=1 expires=2030-01-01T00:00:00Z\n" + keys + "junk\n",
         "it holds no online key, or a line that is none"},
        {std::string(zktrust::kMaxKeyListBytes + 1, '\n'), "it is larger than 65536 bytes"},
    };
    for (const auto& [bytes, reason] : bad) {
        EXPECT_FALSE(zktrust::parseKeyList(bytes, read, &error)) << bytes;
        EXPECT_EQ(error, reason);
    }
}

// Two of three roots must sign. The memory holds key list serial 5, so serial 6 is new, 4 is a
// replay, and 5 is fine only for the very same list.
TEST(KeyList, EachRefusalIsNamed) {
    Pair root1, root2, root3, stranger, online;
    zktrust::TrustedKeys roots;
    roots.keys = {root1.publicKey, root2.publicKey, root3.publicKey};
    roots.threshold = 2;
    const int64_t now = 1900000000;
    // The online key stays the same, so equal arguments must give equal bytes. The cases rely on
    // that where they build a list once as the text and once more for its signatures.
    auto listText = [&](uint64_t serial, int64_t expires) {
        zktrust::KeyList list;
        list.serial = serial;
        list.expires = expires;
        list.keys = {online.publicKey};
        return zktrust::formatKeyList(list);
    };
    // Signs the text it is given, which need not be the list under test. The line break added
    // after each signature leaves a blank line between two of them, which the reader has to skip.
    auto signedBy = [](const std::string& text, const std::vector<const Pair*>& signers) {
        std::string out;
        for (const Pair* p : signers)
            out += zktrust::sign(p->secretKey, prehashOf(text), "key list") + "\n";
        return out;
    };
    const std::string five = listText(5, now + 100);
    zktrust::SerialMemory memory;
    zktrust::SerialMemory::Accepted accepted;
    accepted.serial = 5;
    // Must be built as checkKeyList builds it; otherwise "the same list again" would count as a
    // reused serial.
    accepted.digest = zktrust::publicationDigest(prehashOf(five), "");
    // Stored under its own kind, apart from the version lists' serials. The replay and reuse cases
    // mean nothing without this entry, hence the ASSERT.
    ASSERT_TRUE(memory.remember("", accepted, zktrust::SerialMemory::Kind::KeyList));

    struct Case {
        std::string name;
        std::string text;
        std::string signatures;
        zktrust::KeyListVerdict verdict;
        std::string reason;
    };
    const std::string six = listText(6, now + 100);
    // Signers are counted as distinct trusted roots: root1 twice is 1 of 2, and a stranger adds
    // nothing. A list that expires exactly at `now` has expired. The other list under serial 5
    // differs from the remembered one just in expiring 100 seconds later. A signature cut short
    // makes the whole text unreadable, although a complete one stands before it.
    const std::vector<Case> cases = {
        {"two roots", six, signedBy(six, {&root1, &root3}), zktrust::KeyListVerdict::Accepted, ""},
        {"a stranger's signature is ignored", six, signedBy(six, {&stranger, &root2, &root1}),
         zktrust::KeyListVerdict::Accepted, ""},
        {"the same list again", five, signedBy(five, {&root1, &root2}),
         zktrust::KeyListVerdict::Accepted, ""},
        {"one root", six, signedBy(six, {&root1, &stranger}),
         zktrust::KeyListVerdict::TooFewSigners,
         "the key list (serial 6) has valid signatures of 1 of the 2 trusted root key(s) it "
         "needs"},
        {"one root twice", six, signedBy(six, {&root1, &root1}),
         zktrust::KeyListVerdict::TooFewSigners,
         "the key list (serial 6) has valid signatures of 1 of the 2 trusted root key(s) it "
         "needs"},
        {"signatures of another list", six, signedBy(five, {&root1, &root2}),
         zktrust::KeyListVerdict::TooFewSigners,
         "the key list (serial 6) has valid signatures of 0 of the 2 trusted root key(s) it "
         "needs"},
        {"expired", listText(6, now), signedBy(listText(6, now), {&root1, &root2}),
         zktrust::KeyListVerdict::Expired,
         "the key list (serial 6) expired at 2030-03-17T17:46:40Z"},
        {"replayed", listText(4, now + 100), signedBy(listText(4, now + 100), {&root1, &root2}),
         zktrust::KeyListVerdict::Replayed,
         "the key list's serial 4 is older than the key list serial 5 accepted before"},
        {"another list under the same serial", listText(5, now + 200),
         signedBy(listText(5, now + 200), {&root1, &root2}), zktrust::KeyListVerdict::SerialReused,
         "the key list's serial 5 was accepted before for another key list: a new key list "
         "needs a higher serial"},
        {"no signatures", six, "", zktrust::KeyListVerdict::Unreadable,
         "the key list's signatures are unreadable: no minisign signature"},
        {"a signature cut short", six, signedBy(six, {&root1}) + "untrusted comment: x\n",
         zktrust::KeyListVerdict::Unreadable,
         "the key list's signatures are unreadable: a signature cut short"},
    };
    for (const Case& c : cases) {
        // The first case accepts serial 6, yet serial 5 still passes two cases later: the check
        // compares with the memory and does not raise it. The cases therefore don't depend on
        // their order.
        const zktrust::KeyListCheck check =
            zktrust::checkKeyList(roots, c.text, c.signatures, now, memory, "");
        EXPECT_EQ(check.verdict, c.verdict) << c.name;
        EXPECT_EQ(check.reason, c.reason) << c.name;
    }
}

// The whole decision: a direct signature by a trusted key as before key lists, an online key of
// the key list, one the list does not name, a root alone under a threshold.
TEST(KeyList, TheVersionListUnderRootsAndOnlineKeys) {
    // `dropped` signs a version list but is put in no key list.
    Pair root1, root2, online, dropped;
    const int64_t now = 1900000000;
    // The check is given the prehash and not the file, so no version list has to be written for
    // this test.
    const zktrust::Prehash hash{{4, 5, 6}};
    const std::string statement =
        "serial=3 expires=2031-01-01T00:00:00Z registry-size=1 "
        "registry-sha256=" +
        std::string(64, 'a');
    zktrust::KeyList list;
    list.serial = 2;
    list.expires = now + 100;
    list.keys = {online.publicKey};
    const std::string text = zktrust::formatKeyList(list);
    // Both roots sign, so the one list satisfies a threshold of 1 as well as of 2. Their trusted
    // comment "k" has no "=" and could not be read as a statement; a key list carries its
    // statement in its first line instead.
    const std::string signatures = zktrust::sign(root1.secretKey, prehashOf(text), "k") +
                                   zktrust::sign(root2.secretKey, prehashOf(text), "k");
    zktrust::TrustedKeys one{{root1.publicKey, root2.publicKey}, 1};
    zktrust::TrustedKeys two{{root1.publicKey, root2.publicKey}, 2};
    const std::string byRoot = zktrust::sign(root1.secretKey, hash, statement);
    const std::string byOnline = zktrust::sign(online.secretKey, hash, statement);
    const std::string byDropped = zktrust::sign(dropped.secretKey, hash, statement);
    // Without the list both pointers are null, and the last argument tells why there is none; it
    // comes back in brackets at the end of the reason.
    auto decide = [&](const zktrust::TrustedKeys& roots, const std::string& signature,
                      bool withList) {
        return zktrust::checkSignedVersionList(
            roots, &signature, hash, now, {}, "", withList ? &text : nullptr,
            withList ? &signatures : nullptr, nullptr, "no key list at URL");
    };
    // Whether a key list is needed follows from the roots and the signature alone: a root's
    // signature suffices under threshold 1, but not under threshold 2, and an online key needs the
    // list even under threshold 1.
    EXPECT_FALSE(zktrust::needsKeyList(one, byRoot));
    EXPECT_TRUE(zktrust::needsKeyList(two, byRoot));
    EXPECT_TRUE(zktrust::needsKeyList(one, byOnline));
    EXPECT_EQ(decide(one, byRoot, false).verdict, zktrust::Verdict::Accepted);
    EXPECT_EQ(decide(one, byOnline, true).verdict, zktrust::Verdict::Accepted);
    // The roots' threshold is met by the signatures on the key list; the version list itself
    // carries just the online key's.
    EXPECT_EQ(decide(two, byOnline, true).verdict, zktrust::Verdict::Accepted);
    // With no list to look in, an online key is like a stranger's key, so the reason names it as
    // untrusted and adds why the list is absent.
    const zktrust::CenterCheck withoutList = decide(one, byOnline, false);
    EXPECT_EQ(withoutList.verdict, zktrust::Verdict::UntrustedKey);
    EXPECT_EQ(withoutList.reason, "the version list is signed by the untrusted key " +
                                      zktrust::keyIdText(online.publicKey.id) +
                                      " (no key list at URL)");
    // Here the list was read and is valid, so the reason must say that the list lacks the key and
    // give the list's serial.
    const zktrust::CenterCheck revoked = decide(two, byDropped, true);
    EXPECT_EQ(revoked.verdict, zktrust::Verdict::UntrustedKey);
    EXPECT_EQ(revoked.reason, "the version list is signed by the key " +
                                  zktrust::keyIdText(dropped.publicKey.id) +
                                  ", which the key list (serial 2) does not name: revoked, or "
                                  "never listed");
    // root1 is trusted, but one root can't stand for two. The reason has to say so and not call
    // the key untrusted.
    const zktrust::CenterCheck alone = decide(two, byRoot, false);
    EXPECT_EQ(alone.verdict, zktrust::Verdict::UntrustedKey);
    EXPECT_EQ(alone.reason, "the version list is signed by the root key " +
                                zktrust::keyIdText(root1.publicKey.id) +
                                " alone; with a threshold of 2 an online key of the center's key "
                                "list signs it (no key list at URL)");
}

// Roots that sign with minisign itself: its signatures, one after the other, are the file.
TEST(KeyList, SignedByMinisign) {
    zktest::TempDir dir;
    std::string trusted;
    // -W makes keys without a password, so minisign asks for nothing and the test can't hang on a
    // prompt.
    for (const std::string root : {"r1", "r2"}) {
        ASSERT_EQ(runProcess({ZK_MINISIGN_PATH, "-G", "-W", "-p", dir / (root + ".pub"), "-s",
                              dir / (root + ".key")})
                      .exitCode,
                  0);
        trusted += readFile(dir / (root + ".pub"));
    }
    // Added after the keys as minisign wrote them, comment lines included.
    trusted += "threshold=2\n";
    Pair online;
    zktrust::KeyList list;
    list.serial = 1;
    list.expires = 4102444800;  // 2100
    list.keys = {online.publicKey};
    writeFile(dir / "keys.pub", zktrust::formatKeyList(list));
    std::string signatures;
    for (const std::string root : {"r1", "r2"}) {
        // Both rounds write the same one.minisig, so its content must be appended to `signatures`
        // before the next root signs.
        ASSERT_EQ(runProcess({ZK_MINISIGN_PATH, "-S", "-s", dir / (root + ".key"), "-m",
                              dir / "keys.pub", "-x", dir / "one.minisig", "-t", "key list"})
                      .exitCode,
                  0);
        signatures += readFile(dir / "one.minisig");
    }
    zktrust::TrustedKeys roots;
    ASSERT_TRUE(zktrust::parseTrustedKeys(trusted, roots));
    // The list is read back from disk, so the bytes checked are those minisign signed. The time is
    // passed in, which keeps the result independent of the clock, and the empty memory makes
    // serial 1 acceptable.
    const zktrust::KeyListCheck check =
        zktrust::checkKeyList(roots, readFile(dir / "keys.pub"), signatures, 1900000000, {}, "");
    EXPECT_EQ(check.verdict, zktrust::KeyListVerdict::Accepted) << check.reason;
    // Both roots must be reported, not just as many as the first match would give.
    EXPECT_EQ(check.signers.size(), 2u);
}

}  // namespace
