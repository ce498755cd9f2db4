/*
 * Makes minisign key pairs, signs a published center again, makes and signs key lists, and checks
 * a center the way an installation does. The run functions take the command's arguments and return
 * an exit code: 2 for an unusable command line, 1 for refused input, 3 for output that could not
 * be made, with codes of their own for an unusable key and a near expiry. Signing goes through
 * loadSecretKey, which asks readPassword when the key file is encrypted. The serial links one
 * signature to the next: previousSerial finds the highest a center has used, and runResign signs
 * with the one after it.
 */
#include "signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include "platform/console_control.h"
#include "platform/posix_windows.h"
#else
#include <termios.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <wx/xml/xml.h>

#include "metadata/remote_component_set.h"
#include "metadata/signed_center.h"
#include "platform/file_io.h"
#include "publisher.h"
#include "trust/center_check.h"
#include "trust/key_list.h"
#include "trust/sha256.h"
#include "zko/files.h"
#include "zko/log.h"
#include "zko/strings.h"

namespace zkpublish {
namespace {

// False when the file cannot be opened or holds more than `limit` bytes. The default of 1 MiB is
// ample for keys and signatures; callers with a tighter or different bound pass their own.
bool readWhole(const std::string& path, std::string& out, size_t limit = 1 << 20) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return out.size() <= limit;
}

// Writes a new file (never over an existing one) with `mode`.
bool writeNew(const std::string& path, const std::string& content, mode_t mode,
              std::string& error) {
    // O_EXCL makes the open fail when the path exists, so a key or key list already there cannot
    // be overwritten. The mode applies from the moment the file is created, so a secret key is not
    // readable by others even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // A short write counts as a failure, and fsync has to succeed too, so a true result means the
    // system has accepted the content for the disk.
    const bool ok =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even after a failed
    // write. The unlink below can remove nothing but the file this call created, because the open
    // refused an existing one.
    if (::close(fd) != 0 || !ok) {
        error = path + ": cannot write: " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// One line from the terminal with echo off.
bool askTerminal(const char* prompt, std::string& answer) {
#ifdef _WIN32
    return zkplatform::readConsoleLineWithoutEcho(prompt, answer);
#else
    // The controlling terminal is opened directly, so the question still reaches the user when
    // standard input or output is redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios saved{};
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        // Starts from the saved settings and clears just the echo bit, leaving the rest of the
        // terminal's mode as it was. TCSAFLUSH also discards input typed before the prompt
        // appeared. The saved settings have to be put back on the way out, or the user's shell
        // would stay without echo.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!::write(fd, prompt, std::strlen(prompt));
    answer.clear();
    char c = 0;
    bool gotLine = false;
    // Reads byte by byte up to the newline, which is not kept. Input that ends before a newline
    // leaves gotLine false, so half a password is not taken for an answer, while a bare Enter is a
    // valid, empty one.
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') {
            gotLine = true;
            break;
        }
        answer += c;
    }
    if (isTerminal)
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    return gotLine;
#endif
}

// Returns the exit code so that callers can end with it in one statement.
int usage(const std::string& message) {
    std::fprintf(stderr, "zkpublish: %s (see zkpublish --help)\n", message.c_str());
    return 2;
}

}  // namespace

// Gives the reason for refusing the number, or an empty string when it is allowed. The range is
// tested first, so --long-expiry lifts the bound of kMaxExpiresDays but not that of
// kMaxLongExpiresDays. runResign and runKeyList share it and ask before they read a file.
std::string expiresDaysProblem(unsigned long long days, bool longExpiry) {
    if (days < 1 || days > kMaxLongExpiresDays)
        return "--expires-days takes a number from 1 to " + std::to_string(kMaxLongExpiresDays);
    if (days > kMaxExpiresDays && !longExpiry)
        return "--expires-days above " + std::to_string(kMaxExpiresDays) +
               " needs --long-expiry (a signature valid that long lets a mirror serve the "
               "center long after it was replaced)";
    return std::string();
}

// The environment variable goes before the terminal, which lets unattended runs work. When it is
// set, even to an empty value, nothing is asked and `confirm` has no effect.
bool readPassword(const char* prompt, bool confirm, std::string& password, std::string& error) {
    if (const char* value = std::getenv(kPasswordVariable)) {
        password = value;
        return true;
    }
    if (!askTerminal(prompt, password)) {
        error = std::string("no terminal to ask for the password, and ") + kPasswordVariable +
                " is not set";
        return false;
    }
    if (confirm) {
        // The typing is not shown, so a slip in a new key's password would go unnoticed and leave
        // a key that cannot be opened. Asking twice catches it.
        std::string again;
        if (!askTerminal("Password (again): ", again) || again != password) {
            error = "the two passwords differ";
            return false;
        }
    }
    return true;
}

// Goes from path to usable key in steps that each have their own message: the file must exist, be
// a regular file, be small enough, parse as a secret key and open with the password. Every message
// starts with the path, and `key` is for use only after a true result.
bool loadSecretKey(const std::string& path, zktrust::SecretKey& key, std::string& error) {
    std::string text;
    zktrust::SecretKeyFile file;
    struct stat st {};
    // Cleared here because the message after readWhole tells two failures apart by errno: still
    // zero is taken to mean that the file opened but was over the limit.
    errno = 0;
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    // Refused before it is opened for reading: a directory has no key text, and opening a named
    // pipe could wait for a writer.
    if (!S_ISREG(st.st_mode)) {
        error = path + ": is not a file";
        return false;
    }
    if (!readWhole(path, text)) {
        error =
            path + ": cannot be read" +
            (errno ? std::string(" (") + std::strerror(errno) + ")" : std::string(" (over 1 MiB)"));
        return false;
    }
    if (!zktrust::parseSecretKeyFile(text, file)) {
        // The text is tried as a public key just to word the error, since handing over the wrong
        // half of the pair is an easy mistake.
        zktrust::PublicKey publicKey;
        error = path + (zktrust::parsePublicKey(text, publicKey)
                            ? ": is a minisign public key, not a secret key"
                            : ": is not a minisign secret key file");
        return false;
    }
    std::string password;
    // For a key file without encryption nothing is asked, and openSecretKey gets the empty
    // password.
    if (file.encrypted && !readPassword("Password of the secret key: ", false, password, error)) {
        error = path + ": " + error;
        return false;
    }
    std::string reason;
    const bool opened = zktrust::openSecretKey(file, password, key, &reason);
    std::fill(password.begin(), password.end(), '\0');
    if (!opened)
        error = path + ": " + reason;
    return opened;
}

// Finds the highest serial the center in `directory` has used, from two places: the serial record
// and the statement inside the signature. A center with neither gives 0 and true. False means that
// there is a signature but its serial cannot be learned, with the reason in `why`; a caller must
// not pick a new serial then. Both pointers may be null.
bool previousSerial(const std::string& directory, uint64_t& serial, bool* isSigned,
                    std::string* why) {
    serial = 0;
    if (isSigned)
        *isSigned = false;
    std::string record;
    if (readWhole(directory + "/" + kSerialRecordName, record)) {
        uint64_t recorded = 0;
        // runResign ends the record with a newline, which has to go before the check for digits.
        // That check matters because strtoull would also accept leading blanks and signs, and
        // would turn "-1" into a huge number.
        while (!record.empty() && (record.back() == '\n' || record.back() == '\r'))
            record.pop_back();
        // Unreadable, it does not count (the signature's serial still does).
        if (!record.empty() && record.size() <= 20 &&
            record.find_first_not_of("0123456789") == std::string::npos) {
            // Twenty digits can still be too many for 64 bits: 18446744073709551615 fits,
            // 99999999999999999999 does not. strtoull reports that through errno alone, so it is
            // cleared first, and an overflowing record leaves serial at 0.
            errno = 0;
            recorded = std::strtoull(record.c_str(), nullptr, 10);
            if (errno == 0)
                serial = recorded;
        }
    }
    const std::string signaturePath = directory + "/simpleversion.rar.minisig";
    struct stat st {};
    // Without a signature the center counts as unsigned, and the recorded serial, if any, is the
    // answer.
    if (::stat(signaturePath.c_str(), &st) != 0)
        return true;
    // Set before the signature is parsed, so that a caller who gets false still learns that there
    // is one.
    if (isSigned)
        *isSigned = true;
    std::string text;
    zktrust::Signature signature;
    zktrust::Statement statement;
    std::string error;
    if (!readWhole(signaturePath, text)) {
        if (why)
            *why = "cannot be read";
        return false;
    }
    if (!zktrust::parseSignature(text, signature, &error)) {
        if (why)
            *why = "is " + error;
        return false;
    }
    if (!zktrust::parseStatement(signature.trustedComment, statement, &error)) {
        if (why)
            *why = "its statement is unreadable: " + error;
        return false;
    }
    // The two can differ. With 8 in the record and 7 in the signature the result is 8, so a serial
    // that was recorded but not signed is not given out again.
    serial = std::max(serial, statement.serial);
    return true;
}

// Collects both paths and the password, makes the pair, then writes the secret and the public
// file. Neither file may exist yet, since writeNew refuses to replace one.
int runKeygen(const std::vector<std::string>& args) {
    std::string publicPath, secretPath;
    bool noPassword = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--no-password") {
            noPassword = true;
        } else if ((args[i] == "--public" || args[i] == "--secret") && i + 1 < args.size()) {
            (args[i] == "--public" ? publicPath : secretPath) = args[i + 1];
            ++i;
        } else {
            return usage("keygen takes --public FILE --secret FILE [--no-password]");
        }
    }
    if (publicPath.empty() || secretPath.empty())
        return usage("keygen needs --public FILE and --secret FILE");
    std::string password, error;
    if (!noPassword) {
        if (!readPassword("Password for the new secret key: ", true, password, error)) {
            std::fprintf(stderr, "zkpublish: %s\n", error.c_str());
            return 1;
        }
        // An empty password reaches formatSecretKey only through --no-password. Pressing Enter, or
        // an empty environment variable, therefore cannot produce an unprotected key by accident.
        if (password.empty()) {
            std::fputs("zkpublish: an empty password; use --no-password for a key without one\n",
                       stderr);
            return 1;
        }
    }
    zktrust::PublicKey publicKey;
    zktrust::SecretKey secretKey;
    zktrust::generateKeyPair(publicKey, secretKey);
    const std::string secretText =
        zktrust::formatSecretKey(secretKey, password, zktrust::defaultKdfLimits());
    std::fill(password.begin(), password.end(), '\0');
    // An empty text is how formatSecretKey reports failure; it is caught here, before a file is
    // created.
    if (secretText.empty()) {
        std::fputs("zkpublish: cannot protect the key with the password (out of memory?)\n",
                   stderr);
        return 3;
    }
    // The secret key goes first, readable by its owner alone. If it cannot be written, the short
    // circuit keeps a public key from appearing without its secret half.
    if (!writeNew(secretPath, secretText, 0600, error) ||
        !writeNew(publicPath, zktrust::formatPublicKey(publicKey), 0644, error)) {
        std::fprintf(stderr, "zkpublish: %s\n", error.c_str());
        return 3;
    }
    std::printf("key id %s\npublic key %s\nsecret key %s\n",
                zktrust::keyIdText(publicKey.id).c_str(), publicPath.c_str(), secretPath.c_str());
    return 0;
}

// Renews the signature of a center in place, without packing anything: reads the previous serial
// and statement, checks the registry against them, and signs the version list with the next serial
// and a new expiry. All checks on the center come before the key is opened, and both files are
// written at the end, so a refusal leaves the center as it was.
int runResign(const std::vector<std::string>& args) {
    std::string output, keyPath, center;
    unsigned long long days = 30;
    bool longExpiry = false, centerGiven = false;
    int rollout = -2;  // -2: as the previous statement; -1 none would not be given
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--rollout" && i + 1 < args.size()) {
            // At most three digits are let through before the value is converted, so it cannot
            // overflow. "100" passes, "101" is over the range, and "0100" is refused for its
            // length.
            const std::string& value = args[++i];
            if (value.empty() || value.size() > 3 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::strtoul(value.c_str(), nullptr, 10) > 100)
                return usage("--rollout takes a percentage from 0 to 100");
            rollout = static_cast<int>(std::strtoul(value.c_str(), nullptr, 10));
        } else if ((a == "--sign" || a == "--expires-days" || a == "--center") &&
                   i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (a == "--sign") {
                keyPath = value;
            } else if (a == "--center") {
                if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos)
                    return usage("--center takes a name without blanks");
                center = value;
                centerGiven = true;
            } else if (value.empty() || value.size() > 6 ||
                       value.find_first_not_of("0123456789") != std::string::npos) {
                return usage("--expires-days takes a number from 1");
            } else {
                days = std::strtoull(value.c_str(), nullptr, 10);
            }
        } else if (a == "--long-expiry") {
            longExpiry = true;
        } else if (!a.empty() && a[0] != '-' && output.empty()) {
            // The first argument without a dash is the output directory. A second one finds
            // `output` filled and falls through to the usage message.
            output = a;
        } else {
            return usage(
                "resign takes OUTPUT --sign KEY [--expires-days DAYS [--long-expiry]] "
                "[--center NAME] [--rollout PERCENT]");
        }
    }
    if (output.empty() || keyPath.empty())
        return usage("resign needs OUTPUT and --sign KEY");
    const std::string problem = expiresDaysProblem(days, longExpiry);
    if (!problem.empty())
        return usage(problem);

    const std::string list = output + "/simpleversion.rar";
    const std::string registry = output + "/registry.rar";
    auto refuse = [](const std::string& file, const std::string& reason) {
        std::fprintf(stderr, "%s: %s\nzkpublish: nothing written\n", file.c_str(), reason.c_str());
        return 1;
    };
    uint64_t previous = 0;
    bool isSigned = false;
    std::string why;
    // If the previous serial cannot be read, any new one might be lower than what installations
    // have already seen, so the command stops instead of starting again from 1.
    if (!previousSerial(output, previous, &isSigned, &why))
        return refuse(list + ".minisig", why);
    zktrust::Statement statement;
    if (isSigned) {
        std::string text;
        zktrust::Signature signature;
        // Read once more because previousSerial hands back the serial alone, and the whole
        // statement is needed here: its registry entry for the check below, and its center and
        // rollout to carry over.
        readWhole(list + ".minisig", text);
        if (!zktrust::parseSignature(text, signature) ||
            !zktrust::parseStatement(signature.trustedComment, statement))
            return refuse(list + ".minisig", "cannot be read");
    }
    // The registry must be the one the previous statement names: resign renews a publication,
    // it does not vouch for files changed since.
    zktrust::Sha256Digest digest{};
    long long size = 0;
    if (!zktrust::sha256File(registry, digest, size))
        return refuse(registry, "cannot be read");
    std::string reason;
    // A center that has no signature yet has no statement to compare with, so its registry is
    // taken as it stands. For a signed one the size and digest must still be those that were
    // signed.
    if (isSigned && !zktrust::registryMatchesStatement(registry, statement, reason))
        return refuse(registry, reason + "; publish the center anew");
    // The signature covers this hash of the version list. The registry is covered indirectly,
    // through the size and SHA-256 that go into the signed statement.
    zktrust::Prehash hash{};
    if (!zktrust::prehashFile(list, hash))
        return refuse(list, "cannot be read");
    // One more would wrap round to 0, which is lower than every serial used before.
    if (previous == UINT64_MAX)
        return refuse(output, "the center has the highest serial there is (" +
                                  std::to_string(previous) + "): no serial can follow it");

    // Opened last among the checks, so that nobody types a password for a center that is going to
    // be refused.
    zktrust::SecretKey key;
    std::string error;
    if (!loadSecretKey(keyPath, key, error)) {
        std::fprintf(stderr, "zkpublish: the signing key cannot be used: %s\n", error.c_str());
        return kExitKeyUnusable;
    }
    statement.serial = previous + 1;
    // Counted from now, after any password was typed, not from the previous expiry. The default of
    // 30 days adds 30 * 86400 = 2592000 seconds.
    statement.expires =
        static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(days) * 86400;
    statement.registrySize = size;
    statement.registrySha256 = digest;
    // The statement read above is changed in place, so without --center the name it already had is
    // signed again.
    if (centerGiven)
        statement.center = center;
    if (rollout != -2)
        statement.rollout = rollout;  // otherwise the previous statement's share is kept
    const std::string signature = zktrust::sign(key, hash, zktrust::formatStatement(statement),
                                                "signature from zkpublish secret key");
    // The record first: a signature written without it would be followed by its serial again.
    const std::string recordPath = output + "/" + kSerialRecordName;
    const std::string signaturePath = list + ".minisig";
    // If the second write fails, the center keeps its old signature and the record is one ahead.
    // With 7 signed and 8 recorded, the next run signs 9; the gap does no harm, whereas using 8
    // twice could.
    if (!zkplatform::writeFileAtomically(recordPath, std::to_string(statement.serial) + "\n") ||
        !zkplatform::writeFileAtomically(signaturePath, signature)) {
        std::fprintf(stderr, "zkpublish: %s\n", zkplatform::lastFileError().c_str());
        return 3;
    }
    std::printf("wrote %s: serial %llu, expires %s%s%s%s\n", signaturePath.c_str(),
                static_cast<unsigned long long>(statement.serial),
                zktrust::formatUtcTime(statement.expires).c_str(),
                statement.center.empty() ? "" : ", center ", statement.center.c_str(),
                statement.rollout < 0
                    ? ""
                    : (", rollout " + std::to_string(statement.rollout) + " %").c_str());
    return 0;
}

// Handles the three steps in a key list's life. "new" writes an unsigned list of online keys,
// "sign" adds one root's signature to FILE.minisig, and "verify" checks list and signatures
// against an installation's trusted keys. "new" returns early, before the part that reads an
// existing list, which "sign" and "verify" share.
int runKeyList(const std::vector<std::string>& args) {
    const char* const syntax =
        "keylist takes new FILE --key PUB... [--serial N | --previous OLD] [--expires-days DAYS "
        "[--long-expiry]], sign FILE --sign ROOT, or verify FILE --key TRUSTED";
    if (args.size() < 2 || (args[0] != "new" && args[0] != "sign" && args[0] != "verify"))
        return usage(syntax);
    const std::string& action = args[0];
    const std::string& file = args[1];
    std::vector<std::string> keyPaths;
    std::string secretPath, previousPath;
    uint64_t serial = 0;
    unsigned long long days = 365;
    bool longExpiry = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Handled ahead of the others because it takes no value; past this point an option that is
        // last on the line is an error.
        if (a == "--long-expiry" && action == "new") {
            longExpiry = true;
            continue;
        }
        if (i + 1 >= args.size())
            return usage(syntax);
        const std::string& value = args[++i];
        // Digits only, and at most the 20 that the largest 64-bit number has. The --serial branch
        // still checks errno, as 20 digits can overflow.
        const bool number = !value.empty() && value.size() <= 20 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        if (a == "--key" && action != "sign") {
            keyPaths.push_back(value);
        } else if (a == "--sign" && action == "sign") {
            secretPath = value;
        } else if (a == "--previous" && action == "new") {
            previousPath = value;
        } else if (a == "--serial" && action == "new" && number) {
            errno = 0;
            serial = std::strtoull(value.c_str(), nullptr, 10);
            // Zero is refused because further down a serial of 0 means that none was given.
            if (errno != 0 || serial == 0)
                return usage("--serial takes a number from 1");
        } else if (a == "--expires-days" && action == "new" && number && value.size() <= 6) {
            days = std::strtoull(value.c_str(), nullptr, 10);
        } else {
            return usage(syntax);
        }
    }
    auto fail = [](const std::string& message, int code = 1) {
        std::fprintf(stderr, "zkpublish: %s\n", message.c_str());
        return code;
    };
    if (action == "new") {
        if (keyPaths.empty())
            return usage("keylist new needs the online keys (--key PUB)");
        if (serial != 0 && !previousPath.empty())
            return usage("--serial and --previous exclude each other");
        const std::string problem = expiresDaysProblem(days, longExpiry);
        if (!problem.empty())
            return usage(problem);
        zktrust::KeyList list;
        // A file may hold several public keys, and all are added in the order given. A file that
        // holds a secret key is refused even if it would parse, since it has no place among keys
        // that are handed out.
        for (const std::string& path : keyPaths) {
            std::string text;
            std::vector<zktrust::PublicKey> keys;
            if (!readWhole(path, text) || zktrust::holdsSecretKey(text) ||
                !zktrust::parsePublicKeys(text, keys))
                return fail(path + ": no minisign public key");
            list.keys.insert(list.keys.end(), keys.begin(), keys.end());
        }
        if (!previousPath.empty()) {
            std::string text, error;
            zktrust::KeyList previous;
            if (!readWhole(previousPath, text) || !zktrust::parseKeyList(text, previous, &error))
                return fail(previousPath + ": not a key list" +
                            (error.empty() ? std::string() : " (" + error + ")"));
            // Checked before adding one, which would wrap to 0 and then be taken for a serial that
            // was not given.
            if (previous.serial == UINT64_MAX)
                return fail(previousPath + ": has the highest serial there is");
            serial = previous.serial + 1;
        }
        // Signatures left beside FILE are another list's: keylist sign would add to them, and
        // refuse each root that signed that one.
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link whose target is gone counts as
        // existing too.
        if (::lstat((file + ".minisig").c_str(), &st) == 0)
            return fail(file +
                            ".minisig: holds the signatures of another key list (a new key list "
                            "starts without signatures: move them away with their list, or write "
                            "the new list to another FILE)",
                        3);
        // Without --serial and --previous this is the first list, with serial 1. With --previous
        // and an old serial of 4 it is 5.
        list.serial = serial != 0 ? serial : 1;
        list.expires =
            static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(days) * 86400;
        std::string error;
        if (!writeNew(file, zktrust::formatKeyList(list), 0644, error))
            return fail(error + " (a key list is written into a new file)", 3);
        std::printf(
            "wrote %s: key list serial %llu, expires %s, %zu online key(s); sign it with "
            "each root: zkpublish keylist sign %s --sign ROOT.key\n",
            file.c_str(), static_cast<unsigned long long>(list.serial),
            zktrust::formatUtcTime(list.expires).c_str(), list.keys.size(), file.c_str());
        return 0;
    }
    std::string text, error;
    zktrust::KeyList list;
    if (!readWhole(file, text, zktrust::kMaxKeyListBytes) ||
        !zktrust::parseKeyList(text, list, &error))
        return fail(file + ": not a key list" +
                    (error.empty() ? std::string() : " (" + error + ")"));
    const std::string signaturesPath = file + ".minisig";
    std::string signaturesText;
    // A missing signature file is no error here: the first root to sign finds none, and verify
    // passes an empty text on and leaves the verdict to checkKeyList.
    const bool hasSignatures = readWhole(signaturesPath, signaturesText, zktrust::kMaxKeyListBytes);
    std::vector<zktrust::Signature> signatures;
    if (hasSignatures && !signaturesText.empty() &&
        !zktrust::parseSignatures(signaturesText, signatures, &error))
        return fail(signaturesPath + ": " + error);
    // Hashes the text that was parsed above instead of reading the file again, so what is checked
    // and what is signed are the same bytes. Any later edit of FILE, even of a blank, leaves its
    // signatures without a match.
    zktrust::Prehasher hasher;
    hasher.update(text.data(), text.size());
    const zktrust::Prehash hash = hasher.finish();
    if (action == "sign") {
        if (secretPath.empty())
            return usage("keylist sign needs --sign ROOT");
        zktrust::SecretKey key;
        if (!loadSecretKey(secretPath, key, error))
            return fail("the signing key cannot be used: " + error, kExitKeyUnusable);
        // One signature per key: a repeated run with the same root is refused and does not
        // lengthen the file.
        for (const zktrust::Signature& signature : signatures)
            if (signature.id == key.id)
                return fail(signaturesPath + ": holds a signature of the key " +
                            zktrust::keyIdText(key.id) + " already");
        const std::string added =
            zktrust::sign(key, hash,
                          "key list serial=" + std::to_string(list.serial) +
                              " expires=" + zktrust::formatUtcTime(list.expires),
                          "signature from zkpublish root key");
        // The earlier signatures are kept and the new one is put after them, so the roots can sign
        // one after another. The file is replaced atomically, which keeps those signatures intact
        // if the write fails.
        if (!zkplatform::writeFileAtomically(signaturesPath, signaturesText + added))
            return fail(zkplatform::lastFileError(), 3);
        std::printf("wrote %s: %zu signature(s), the last by key %s\n", signaturesPath.c_str(),
                    signatures.size() + 1, zktrust::keyIdText(key.id).c_str());
        return 0;
    }
    // The parser lets --key be repeated because "new" needs that, so the count for "verify" is
    // checked here.
    if (keyPaths.size() != 1)
        return usage("keylist verify needs one --key TRUSTED (the installation's trusted keys)");
    std::string trustedText;
    zktrust::TrustedKeys roots;
    if (!readWhole(keyPaths[0], trustedText) || zktrust::holdsSecretKey(trustedText) ||
        !zktrust::parseTrustedKeys(trustedText, roots, &error))
        return fail(keyPaths[0] + ": the trusted keys " +
                    (error.empty() ? std::string("cannot be read") : error));
    const zktrust::KeyListCheck check =
        zktrust::checkKeyList(roots, text, hasSignatures ? signaturesText : std::string(),
                              static_cast<int64_t>(std::time(nullptr)), {}, std::string());
    // Named in the refusal as well as in the success message, so that a list short of signatures
    // shows which roots have signed.
    std::string signers;
    for (const std::string& id : check.signers)
        signers += (signers.empty() ? "" : ", ") + id;
    if (check.verdict != zktrust::KeyListVerdict::Accepted)
        return fail(file + ": " + check.reason +
                    (signers.empty() ? std::string() : " (signed by " + signers + ")"));
    std::printf(
        "%s: key list serial %llu, expires %s, %zu online key(s), signed by %s (%u "
        "needed)\n",
        file.c_str(), static_cast<unsigned long long>(list.serial),
        zktrust::formatUtcTime(list.expires).c_str(), list.keys.size(), signers.c_str(),
        roots.threshold);
    return 0;
}

namespace {

// Keeps the log quiet while it lives: the service's readers that verify runs log their course
// (level 5) as they do in the service, and verify's output is its verdict alone.
struct QuietLog {
    // A member initializer runs before the constructor's body, so this holds the old level before
    // the body sets it to 0.
    const int saved = zko::g_level;
    QuietLog() { zko::g_level = 0; }
    ~QuietLog() { zko::g_level = saved; }
};

}  // namespace

// Checks a published center from its directory and returns 0 only if everything holds. The
// signature comes first and ends the run at once when refused. After it, problems are collected:
// the registry against the statement, both archives extracted and compared with each other, then
// the digest of each artifact's archive. A stage starts only if those before it found nothing, as
// its input would mean little otherwise.
int runVerify(const std::vector<std::string>& args, const std::string& unrarPath) {
    const QuietLog quiet;
    std::string directory, keyPath, center, centerUrl;
    // Negative means that no warning was asked for. 0 is a valid request, and the five digits
    // allowed keep the later multiplication by 86400 far inside the range.
    long long warnDays = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--key" || a == "--center" || a == "--url") && i + 1 < args.size()) {
            (a == "--key" ? keyPath : a == "--center" ? center : centerUrl) = args[++i];
        } else if (a == "--warn-days" && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (value.empty() || value.size() > 5 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return usage("--warn-days takes a number of days");
            warnDays = std::atoll(value.c_str());
        } else if (!a.empty() && a[0] != '-' && directory.empty()) {
            directory = a;
        } else {
            return usage(
                "verify takes DIR --key FILE [--center NAME] [--url URL] [--warn-days DAYS]");
        }
    }
    if (directory.empty() || keyPath.empty())
        return usage("verify needs DIR and --key FILE");
    std::vector<std::string> problems;
    auto report = [&problems](const std::string& file, const std::string& reason) {
        problems.push_back(file + ": " + reason);
    };

    std::string keyText, keyError;
    zktrust::TrustedKeys keys;
    // A secret key handed over by mistake is refused here like an unreadable file.
    if (!readWhole(keyPath, keyText) || zktrust::holdsSecretKey(keyText) ||
        !zktrust::parseTrustedKeys(keyText, keys, &keyError)) {
        std::fprintf(stderr, "%s: %s\n", keyPath.c_str(),
                     keyError.empty() ? "no minisign public key" : keyError.c_str());
        return 1;
    }
    // The service's own decisions, in its order: the signature and its statement, the registry
    // archive against the statement, the registry's components against the version list, every
    // artifact's digest.
    const std::string versionList = directory + "/simpleversion.rar";
    zktrust::Prehash hash{};
    if (!zktrust::prehashFile(versionList, hash)) {
        std::fprintf(stderr, "%s: cannot be read\n", versionList.c_str());
        return 1;
    }
    std::string signatureText;
    // A signature file over 4096 bytes counts as absent, and checkSignedVersionList then gets a
    // null pointer for it.
    const bool hasSignature = readWhole(versionList + ".minisig", signatureText, 4096);
    std::string keyList, keyListSignatures;
    // The list and its signatures count only as a pair. If either cannot be read, both are passed
    // on as null, with a text saying that there is no key list.
    const bool hasKeyList =
        readWhole(directory + "/" + kKeyListName, keyList, zktrust::kMaxKeyListBytes) &&
        readWhole(directory + "/" + kKeyListSignaturesName, keyListSignatures,
                  zktrust::kMaxKeyListBytes);
    zktrust::KeyListCheck keyListCheck;
    const zktrust::CenterCheck check = zktrust::checkSignedVersionList(
        keys, hasSignature ? &signatureText : nullptr, hash,
        static_cast<int64_t>(std::time(nullptr)), {}, center, hasKeyList ? &keyList : nullptr,
        hasKeyList ? &keyListSignatures : nullptr, &keyListCheck,
        hasKeyList ? std::string() : "no key list in " + directory);
    // There is no point in going on without an accepted statement, since the checks that follow
    // take their expected values from it.
    if (check.verdict != zktrust::Verdict::Accepted) {
        std::fprintf(stderr, "%s: %s\n", versionList.c_str(), check.reason.c_str());
        return 1;
    }
    const zktrust::Statement& statement = check.statement;

    const std::string registry = directory + "/registry.rar";
    std::string reason;
    if (!zktrust::registryMatchesStatement(registry, statement, reason))
        report(registry, reason);

    size_t artifacts = 0;
    // Nothing is extracted from a registry that has already failed its digest.
    if (problems.empty()) {
        // Both archives, extracted with the extraction tool into a scratch directory.
        char scratch[] = "/tmp/zkpublish-verify-XXXXXX";
        if (!::mkdtemp(scratch)) {
            report(registry, "no scratch directory to extract it into");
        } else {
            // Both go into the same directory, which then holds "simpleversion" from the version
            // list and "registry" from the other archive. The tool's own output is dropped; its
            // exit status decides.
            for (const std::string& archive : {versionList, registry}) {
                const std::string command = "'" + unrarPath + "' x -o+ '" + archive + "' '" +
                                            scratch + "/' >/dev/null 2>&1";
                if (std::system(command.c_str()) != 0)
                    report(archive, "cannot be extracted with " + unrarPath);
            }
            zko::ref_ptr<RemoteComponentSet> listed(new RemoteComponentSet);
            zko::ref_ptr<RemoteComponentSet> remote(new RemoteComponentSet);
            if (problems.empty()) {
                listed->readSimpleVersionFile(std::string(scratch) + "/simpleversion");
                if (listed->kind == RemoteComponentSet::Kind::Nothing)
                    report(versionList, "names no component that can be read");
            }
            std::string base = centerUrl;
            while (!base.empty() && base.back() == '/')
                base.pop_back();
            if (problems.empty()) {
                remote->loadRegistry(std::string(scratch) + "/registry",
                                     zko::toUnicode(base.empty() ? "" : base + "/registry.rar"));
                if (remote->kind == RemoteComponentSet::Kind::Nothing)
                    report(registry, "holds no artifact list or no component that can be read");
                else if (!registryMatchesVersionList(listed->versions, *remote, reason))
                    report(registry, reason);
            }
            if (problems.empty()) {
                // These are reported before any archive is hashed, and a single one keeps the loop
                // below from running.
                for (const std::string& location : artifactsWithoutDigest(*remote))
                    report(location,
                           "has no Size and SHA256 in the artifact list: a signed center cannot "
                           "vouch for it, and installations refuse to download it");
            }
            // The artifact list is read a second time, as plain XML, because the loop needs each
            // Location and Url as written; sizes and digests come from the registry loaded above.
            const auto lists =
                zko::getAllFilesOfExternsion(std::string(scratch) + "/registry", "artifactlist");
            wxXmlDocument doc;
            if (problems.empty() && (lists.empty() || !doc.Load(zko::toUnicode(lists.front()))))
                report(registry, "holds no readable artifact list");
            zktrust::Sha256Digest digest{};
            long long size = 0;
            // The test for problems is made once, when the loop starts. Problems found inside do
            // not end it, so one run lists every bad archive and not just the first.
            for (wxXmlNode* dir = problems.empty() && doc.IsOk() ? doc.GetRoot()->GetChildren()
                                                                 : nullptr;
                 dir; dir = dir->GetNext()) {
                for (wxXmlNode* node = dir->GetChildren(); node; node = node->GetNext()) {
                    if (node->GetName() != wxT("Artifact"))
                        continue;
                    const std::string location = zko::toAnsi(node->GetAttribute(wxT("Location")));
                    const std::string url = zko::toAnsi(node->GetAttribute(wxT("Url")));
                    // The size and digest as the service reads them.
                    const zktrust::SizedDigest* announced = announcedDigest(*remote, location);
                    if (!announced || !announced->valid) {
                        report(location, announced ? "has a Size or SHA256 that cannot be read"
                                                   : "has no Size and SHA256");
                        continue;
                    }
                    std::string problem;
                    // Publishing uses the same mapping from url to path. Without --url, a url
                    // whose place depends on where the center is served is reported instead of
                    // guessed.
                    const std::string relative =
                        archivePathForUrl(url, location, centerUrl, problem);
                    if (relative.empty()) {
                        report(location, "its url " + problem);
                        continue;
                    }
                    // Counts archives that get as far as hashing. The number is printed only when
                    // no problem was found, so by then each of them has matched.
                    ++artifacts;
                    const std::string archive = directory + "/" + relative;
                    // The size is compared along with the digest because the artifact list
                    // announces both, and either one being wrong is a mismatch.
                    if (!zktrust::sha256File(archive, digest, size))
                        report(archive, "missing");
                    else if (size != announced->size || digest != announced->sha256)
                        report(archive, "does not match its Size and SHA256");
                }
            }
            std::system(("rm -rf '" + std::string(scratch) + "'").c_str());
        }
    }
    for (const std::string& p : problems)
        std::fprintf(stderr, "%s\n", p.c_str());
    if (!problems.empty()) {
        std::fprintf(stderr, "zkpublish: %zu problem(s)\n", problems.size());
        return 1;
    }
    // Keys that installations trust directly are enough without a key list, so the list is
    // mentioned only when one was present and accepted.
    const bool listed = keyListCheck.verdict == zktrust::KeyListVerdict::Accepted && hasKeyList;
    std::printf(
        "%s: signed by key %s%s, serial %llu, expires %s%s%s, %zu artifact(s) verified\n",
        directory.c_str(), check.keyId.c_str(),
        listed ? (" of the key list serial " + std::to_string(keyListCheck.list.serial)).c_str()
               : "",
        static_cast<unsigned long long>(statement.serial),
        zktrust::formatUtcTime(statement.expires).c_str(),
        statement.center.empty() ? "" : ", center ", statement.center.c_str(), artifacts);
    // For the vendor's timer: a center that every installation refuses soon (its key list too).
    int64_t expires = statement.expires;
    // A key list that runs out first ends the center's acceptance as well. With the statement good
    // for 30 days and the list for 10, the 10 count.
    if (listed && keyListCheck.list.expires < expires)
        expires = keyListCheck.list.expires;
    const int64_t left = expires - static_cast<int64_t>(std::time(nullptr));
    // With --warn-days 7 the bound is 604800 seconds: 561600 left, six and a half days, gives the
    // warning, while exactly 604800 does not. The center has passed by then, so the warning has
    // its own exit code that a timer can tell from a failure.
    if (warnDays >= 0 && left < warnDays * 86400) {
        std::fprintf(stderr,
                     "zkpublish: warning: %s expires at %s, in less than %lld day(s): renew it "
                     "(zkpublish resign %s --sign KEY)\n",
                     directory.c_str(), zktrust::formatUtcTime(statement.expires).c_str(), warnDays,
                     directory.c_str());
        return kExitExpiresSoon;
    }
    return 0;
}

}  // namespace zkpublish
