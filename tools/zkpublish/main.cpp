// zkpublish: builds an update-center directory, servable by any static HTTP server, from a source
// tree of component descriptions and artifact files.

#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/init.h>

#include "publisher.h"

#ifdef _WIN32
#include "platform/loadable_library.h"
#endif
#include "revision_check.h"
#include "signing.h"
#include "tools/centerurl/center_url.h"
#include "trust/key_list.h"

namespace {

// The limits and defaults in this text are plain literals. The 30 days, for instance, repeat the
// start value of expiresDays in runMain, so a change there has to be made here too.
const char kUsage[] =
    "Usage: zkpublish [--url URL] [--file LOCATION=PATH]... SOURCE OUTPUT\n"
    "       zkpublish [OPTIONS] --sign KEY [--serial N] [--expires-days DAYS] [--center NAME]\n"
    "                 [--rollout PERCENT] SOURCE OUTPUT\n"
    "       zkpublish keygen --public FILE --secret FILE [--no-password]\n"
    "       zkpublish verify DIR --key FILE [--center NAME] [--url URL] [--warn-days DAYS]\n"
    "       zkpublish resign OUTPUT --sign KEY [--expires-days DAYS [--long-expiry]]\n"
    "                 [--center NAME] [--rollout PERCENT]\n"
    "       zkpublish keylist new FILE --key PUB... [--serial N | --previous OLD]\n"
    "                 [--expires-days DAYS [--long-expiry]]\n"
    "       zkpublish keylist sign FILE --sign ROOTKEY\n"
    "       zkpublish keylist verify FILE --key TRUSTED\n"
    "\n"
    "Builds the update center OUTPUT from the source tree SOURCE:\n"
    "  SOURCE/registry/<name>.artifactlist  the artifact list (exactly one)\n"
    "  SOURCE/registry/*.component          one component description each\n"
    "  SOURCE/files/<location>              the file of each artifact\n"
    "OUTPUT then holds simpleversion.rar, registry.rar and one archive per artifact at the\n"
    "path its url leads to (\"!default\": <location>.rar). OUTPUT must be missing, empty or an\n"
    "earlier update center, which is replaced as a whole. Nothing is written when the input has\n"
    "problems; each is reported as \"file: reason\". The same input gives the same bytes.\n"
    "\n"
    "Options:\n"
    "  --url URL               where OUTPUT will be served (http://host:port/path, as zkhost\n"
    "                          takes it); needed for\n"
    "                          urls using !server or absolute URLs, and printed for the host's\n"
    "                          configuration\n"
    "  --file LOCATION=PATH    pack PATH as the file of the artifact LOCATION instead of\n"
    "                          SOURCE/files/LOCATION (for files produced by a build)\n"
    "  --sign KEY              sign the version list with the minisign secret key file KEY\n"
    "                          (writes simpleversion.rar.minisig); its password is read from\n"
    "                          $ZKPUBLISH_KEY_PASSWORD or asked on the terminal\n"
    "  --serial N              the publication's serial (default: the serial of the signed\n"
    "                          center in OUTPUT plus one, or 1)\n"
    "  --rollout PERCENT       release the center's newer versions to PERCENT of the\n"
    "                          installations only (a phased rollout, in the signed statement;\n"
    "                          raise it later with resign --rollout)\n"
    "  --expires-days DAYS     the signature's validity (default 30, at most 366)\n"
    "  --long-expiry           allows --expires-days up to 36500\n"
    "  --center NAME           the center's name in the signed statement\n"
    "  --key-list FILE         serve the key list FILE (and FILE.minisig, its root\n"
    "                          signatures) as keys.pub; without it the key list of the center\n"
    "                          in OUTPUT is kept\n"
    "  --unsigned              publish without --sign over a signed center (refused without\n"
    "                          it: installations that trust its key refuse an unsigned one)\n"
    "  --force                 publish a file that differs from the one OUTPUT has for its\n"
    "                          artifact under the same Revision (refused without it:\n"
    "                          installations that have the revision keep the old file)\n"
    "  --previous OLD_CENTER   publish, beside each artifact whose previous revision OLD_CENTER\n"
    "                          (the previous output) has, a patch from that file to the new\n"
    "                          one when it is at most half the archive's size\n"
    "  --jobs N                pack the artifacts on N threads (default: one per processor,\n"
    "                          at most 8); the output is the same for any N\n"
    "  -h, --help              show this help\n"
    "  --version               show the version of zkpublish\n"
    "\n"
    "\n"
    "keygen makes a minisign key pair (password-protected unless --no-password). verify checks\n"
    "a center against a public key file as the service does: the signature, the statement, the\n"
    "registry against the version list and every artifact's size and SHA-256; with\n"
    "--warn-days it warns (exit code 5) when the signature expires within DAYS. resign renews\n"
    "the signature of the center in OUTPUT (the next serial, a new expiry) without repacking.\n"
    "\n"
    "Exit codes: 0 published, 1 invalid input (nothing written), 2 bad command line,\n"
    "3 writing failed (the output is left as it was), 4 the signing key cannot be used,\n"
    "5 (verify) valid, but expiring within --warn-days.\n";

// Returns the exit code for a bad command line, so that the option parser can report and leave in
// one statement.
int usageError(const std::string& message) {
    std::fprintf(stderr, "zkpublish: %s (see zkpublish --help)\n", message.c_str());
    return 2;
}

// The extraction tool beside this program, for verify.
std::string unrarBeside() {
#ifdef _WIN32
    // The directory is found from the address of this very function, which lies in the running
    // program's code. If that fails, the bare name is left for the system's search to resolve.
    const std::string directory =
        zkplatform::directoryOfCode(reinterpret_cast<const void*>(&unrarBeside));
    return directory.empty() ? std::string("unrar.exe") : directory + "\\unrar.exe";
#else
    // readlink adds no terminating zero, so the string is built from the returned length n. For a
    // program at /opt/zk/zkpublish the result is /opt/zk/unrar; when the link can't be read, path
    // is empty, no slash is found and the bare name is returned.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("unrar") : path.substr(0, slash) + "/unrar";
#endif
}

// A file of at most the key list's size, whole.
bool readSmall(const std::string& path, std::string& out) {
    // The size is tested after reading, so out is filled even when the result is false for a file
    // that is too large. An empty file counts as read: only the state of in is tested, not that of
    // text, which fails when nothing is inserted.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return !in.bad() && out.size() <= zktrust::kMaxKeyListBytes;
}

// Accepts decimal numbers from 1 to max. The digit test comes first because strtoull would take a
// sign and turn "-1" into the largest value. Twenty digits are enough for 18446744073709551615,
// the largest 64-bit number; a greater one of the same length sets errno. Leading zeros are fine
// ("007" is 7), "0" is refused, and out may have been changed even when the result is false.
bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out >= 1 && out <= max;
}

// Carries out one command line and returns the exit code. A subcommand is recognised only as the
// first argument; everything else is a publication. That path parses all options, checks their
// combinations, loads the signing key, hands the extra files to the publisher, then loads the
// source and publishes. Each stage returns on failure, so the cheap checks are done before
// anything is packed or written.
int runMain(int argc, char** argv) {
    if (argc > 1 && (std::string(argv[1]) == "keygen" || std::string(argv[1]) == "verify" ||
                     std::string(argv[1]) == "resign" || std::string(argv[1]) == "keylist")) {
        const std::vector<std::string> args(argv + 2, argv + argc);
        if (std::string(argv[1]) == "keygen")
            return zkpublish::runKeygen(args);
        if (std::string(argv[1]) == "resign")
            return zkpublish::runResign(args);
        if (std::string(argv[1]) == "keylist")
            return zkpublish::runKeyList(args);
        // The toolkit must stay initialised for the whole of runVerify; wx is destroyed only after
        // the return value has been computed.
        wxInitializer wx;
        return zkpublish::runVerify(args, unrarBeside());
    }
    zkpublish::PublishOptions options;
    std::vector<std::string> positional;
    std::string keyFile;
    unsigned long long expiresDays = 30;
    bool force = false;
    bool longExpiry = false;
    std::string keyListFile;
    // An option's value is taken with argv[++i] after a test that it exists, and it is taken as it
    // stands, even if it begins with a dash. Options and positional arguments may be mixed. A
    // repeated option replaces the earlier value, except --file, which collects.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jobs") {
            unsigned long long jobs = 0;
            if (i + 1 >= argc)
                return usageError(a + " needs a value");
            if (!parseNumber(argv[++i], zkpublish::kMaxJobs, jobs))
                return usageError("--jobs takes a number from 1 to " +
                                  std::to_string(zkpublish::kMaxJobs));
            options.jobs = static_cast<unsigned>(jobs);
            continue;
        }
        if (a == "--rollout") {
            unsigned long long percent = 0;
            if (i + 1 >= argc)
                return usageError(a + " needs a value");
            const std::string value = argv[++i];
            // parseNumber isn't used here because it refuses 0, which is a valid share. Three
            // digits at most keep strtoull far from overflow, and percent is assigned only once
            // the digits are known to be good: "050" gives 50, while "101" is refused.
            if (value.empty() || value.size() > 3 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                (percent = std::strtoull(value.c_str(), nullptr, 10)) > 100)
                return usageError("--rollout takes a percentage from 0 to 100");
            // From 0 up the value counts as given; a negative one stands for no --rollout in the
            // check after the loop.
            options.signing.rollout = static_cast<int>(percent);
            continue;
        }
        if (a == "--sign" || a == "--serial" || a == "--expires-days" || a == "--center") {
            if (i + 1 >= argc)
                return usageError(a + " needs a value");
            const std::string value = argv[++i];
            unsigned long long number = 0;
            if (a == "--sign") {
                keyFile = value;
            } else if (a == "--center") {
                if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos)
                    return usageError("--center takes a name without blanks");
                // Only --serial and --expires-days get this far. A serial may use the full 64
                // bits. Days are held to the long limit for now, since --long-expiry may still
                // follow on the command line; the stricter check runs after the loop.
                options.signing.center = value;
            } else if (!parseNumber(value, a == "--serial" ? ~0ull : zkpublish::kMaxLongExpiresDays,
                                    number)) {
                return usageError(a + " takes a number from 1");
            } else if (a == "--serial") {
                // Never 0, as parseNumber starts from 1; the check after the loop can therefore
                // read 0 as "no serial given".
                options.signing.serial = number;
            } else {
                expiresDays = number;
            }
            continue;
        }
        if (a == "--force") {
            force = true;
            continue;
        }
        if (a == "--unsigned") {
            options.allowUnsigned = true;
            continue;
        }
        if (a == "--long-expiry") {
            longExpiry = true;
            continue;
        }
        // Acts at once: arguments after it aren't looked at, but a mistake before it has already
        // ended the run with code 2.
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("zkpublish %s\n", ZK_VERSION);
            return 0;
        }
        if (a == "--key-list") {
            if (i + 1 >= argc)
                return usageError(a + " needs a value");
            keyListFile = argv[++i];
            continue;
        }
        if (a == "--previous") {
            if (i + 1 >= argc)
                return usageError(a + " needs a value");
            options.previous = argv[++i];
            continue;
        }
        if (a == "--url" || a == "--file") {
            if (i + 1 >= argc)
                return usageError(a + " needs a value");
            const std::string value = argv[++i];
            if (a == "--url") {
                // The host's own check: a center it would refuse is not published for it.
                if (const char* problem = zkcenterurl::urlProblem(value))
                    return usageError("--url " + std::string(problem));
                // File names are appended to this URL, as in the lines printed at the end. Behind
                // a "?" or "#" they would become part of the query or fragment instead of the
                // path.
                if (value.find_first_of("?#") != std::string::npos)
                    return usageError("--url must not have a query or a fragment");
                options.centerUrl = value;
                continue;
            }
            // Splits at the first "=", so a path may contain one but a location can't: "a=b=c"
            // packs the file "b=c" as the artifact "a". Both sides must be non-empty.
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
                return usageError("--file takes LOCATION=PATH");
            // emplace leaves an existing entry alone and reports it, which turns a second file for
            // the same location into an error instead of a silent choice.
            if (!options.files.emplace(value.substr(0, eq), value.substr(eq + 1)).second)
                return usageError("--file given twice for " + value.substr(0, eq));
            continue;
        }
        // A lone "-" isn't an option and is kept as a positional argument.
        if (a.size() > 1 && a[0] == '-')
            return usageError("unknown option " + a);
        positional.push_back(a);
    }
    if (positional.size() != 2)
        return usageError("needs SOURCE and OUTPUT");
    options.source = positional[0];
    options.output = positional[1];
    // Settings that exist only in the signed statement are refused without a key, so that they
    // aren't dropped unnoticed.
    if (keyFile.empty() && (options.signing.serial != 0 || !options.signing.center.empty()))
        return usageError("--serial and --center need --sign");
    // The share is in the signed statement: an unsigned center has no place for it.
    if (keyFile.empty() && options.signing.rollout >= 0)
        return usageError("--rollout needs --sign");
    if (!keyFile.empty() && options.allowUnsigned)
        return usageError("--unsigned and --sign exclude each other");
    // Has to wait for the end of the loop, because --long-expiry may stand before or after
    // --expires-days. An empty text means that the number of days is allowed.
    const std::string expiry = zkpublish::expiresDaysProblem(expiresDays, longExpiry);
    if (!expiry.empty())
        return usageError(expiry);
    // The key is loaded before the publisher exists, so an unusable key or a wrong password ends
    // the run with its own exit code while OUTPUT is still untouched.
    if (!keyFile.empty()) {
        auto key = std::make_shared<zktrust::SecretKey>();
        std::string error;
        if (!zkpublish::loadSecretKey(keyFile, *key, error)) {
            std::fprintf(stderr, "zkpublish: the signing key cannot be used: %s\n", error.c_str());
            return zkpublish::kExitKeyUnusable;
        }
        options.signing.key = key;
        // Seconds since the epoch, counted from now: 30 days add 2,592,000. The sum is made in 64
        // bits because 36500 days are 3,153,600,000 seconds, more than a signed 32-bit number
        // holds.
        options.signing.expires =
            static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(expiresDays) * 86400;
    }

    // Declared before the publisher and so destroyed after it: the toolkit is up for the
    // publisher's whole life.
    wxInitializer wx;
    if (!wx.IsOk()) {
        std::fputs("zkpublish: cannot initialise the toolkit\n", stderr);
        return 3;
    }
    const std::string url = options.centerUrl;
    zkpublish::Publisher publisher(options);
    // The key list goes with the center: the one given, or the one the center in OUTPUT serves.
    {
        // Without --key-list the list is read from OUTPUT now, before publishing replaces that
        // directory, and goes into the new center from memory.
        const std::string from =
            keyListFile.empty() ? options.output + "/" + zkpublish::kKeyListName : keyListFile;
        std::string list, signatures;
        const bool there = readSmall(from, list);
        const bool signedList = readSmall(from + ".minisig", signatures);
        // A list named on the command line must come with its signatures, and the message names
        // the first of the two files that failed. A list over the size limit counts as unreadable
        // here. When the option is absent, a missing file is no error, as a center need not have a
        // key list.
        if (!keyListFile.empty() && (!there || !signedList)) {
            std::fprintf(stderr, "zkpublish: %s: %s\n", (there ? from + ".minisig" : from).c_str(),
                         "cannot be read; a key list is served with its root signatures");
            return 1;
        }
        // Both files or neither: a list is not passed on without its signatures, nor signatures
        // without their list.
        if (there && signedList) {
            publisher.addFile(zkpublish::kKeyListName, list);
            publisher.addFile(zkpublish::kKeyListSignaturesName, signatures);
        }
    }
    // Problems in the source are printed one per line, followed by their number, and end the run
    // before publish is called.
    if (!publisher.load()) {
        for (const std::string& p : publisher.problems())
            std::fprintf(stderr, "%s\n", p.c_str());
        std::fprintf(stderr, "zkpublish: %zu problem(s); nothing written\n",
                     publisher.problems().size());
        return 1;
    }
    // A file changed under an unchanged Revision reaches no installation that has the old one:
    // each file is compared with the record of the previous publication as it is packed.
    const std::string manifestPath = options.output + "/" + zkpublish::kManifestName;
    // Read before publish replaces OUTPUT, since the comparison needs the record of the center
    // that is still in place.
    const zkpublish::Manifest previous = zkpublish::readManifest(manifestPath);
    // Still empty here; check fills it while publish runs. That is why the record is handed to
    // addFile below as a function and not as a finished string, which would be built before the
    // first entry exists. The function refers to this variable, so it must outlive the publish
    // call.
    zkpublish::Manifest manifest;
    std::vector<std::string> stale;
    // Called back by publish with a packed file and its digest; the result says whether the file
    // may be published. It changes manifest and stale without a lock, so two calls must not
    // overlap even when --jobs packs on several threads.
    const auto check = [&](const zkpublish::Publisher::ArtifactFile& file,
                           const zktrust::Sha256Digest& digest) {
        const zkpublish::ManifestEntry now{file.revision, zktrust::toHex(digest)};
        // Recorded before the comparison, so a file that --force lets through is in the new record
        // with its new digest, and the next publication is compared with that.
        manifest[file.location] = now;
        std::string line = zkpublish::staleRevision(previous, file, now);
        if (line.empty())
            return true;
        // The line is kept in either case: it explains the refusal without --force and becomes a
        // warning with it.
        stale.push_back(std::move(line));
        return force;
    };
    // The record goes into the new center, so that a killed publication leaves the record of
    // the center that is in place.
    publisher.addFile(zkpublish::kManifestName,
                      [&manifest] { return zkpublish::manifestText(manifest); });
    // A failure has three outcomes, told apart in this order: the input was fine but writing
    // failed (3), the input has problems of its own (1), or neither, which leaves the files
    // refused by check (1). The publisher's problems are printed first in all three, so a write
    // error is reported too.
    if (!publisher.publish(check)) {
        for (const std::string& p : publisher.problems())
            std::fprintf(stderr, "%s\n", p.c_str());
        if (!publisher.inputFailed())
            return 3;
        if (!publisher.problems().empty()) {
            std::fprintf(stderr, "zkpublish: %zu problem(s); nothing written\n",
                         publisher.problems().size());
            return 1;
        }
        // With no problem listed by the publisher, the reasons are the lines that check collected,
        // and the hint at --force applies only to these.
        for (const std::string& line : stale)
            std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr,
                     "zkpublish: %zu problem(s); nothing written (--force publishes all the "
                     "same)\n",
                     stale.size());
        return 1;
    }
    // After a successful run these are files that --force let through under an unchanged Revision.
    // They are reported as warnings on stderr and the exit code stays 0.
    for (const std::string& line : stale)
        std::fprintf(stderr, "zkpublish: warning: %s\n", line.c_str());
    for (const std::string& w : publisher.written())
        std::printf("wrote %s/%s\n", positional[1].c_str(), w.c_str());
    // Trailing slashes are removed before the names are added, so that a URL ending in "/c//" is
    // printed as "/c/simpleversion.rar" without doubled slashes. The two lines go to stdout, apart
    // from the messages on stderr.
    if (!url.empty()) {
        std::string base = url;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        std::printf("simpleVersionUrl: %s/simpleversion.rar\nregistryUrl: %s/registry.rar\n",
                    base.c_str(), base.c_str());
    }
    return 0;
}

}  // namespace

// Sets up the process, then leaves the work to runMain. The allocator is tuned first, before the
// program's large blocks are allocated, and the locale is set before the toolkit is initialised.
int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Blocks of 4 MiB and more (the artifact list being written of many components) are mapped and
    // given back when freed; the heap keeps 8 MiB free at its top for the smaller ones. By default
    // glibc raises the threshold to the largest mapped block freed, after which the next ones come
    // from the heap, where the small blocks allocated after them keep their room for good: with
    // 100,000 components, about 25 MB of the largest resident memory.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    // Setting a threshold by hand also switches off glibc's own adjustment of both, so the values
    // stay fixed for the whole run.
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
    // A C program starts in the "C" locale; the empty name selects the one from the user's
    // environment.
    std::setlocale(LC_ALL, "");
    try {
        // Exceptions that runMain lets through, such as a failed allocation, end here. Its local
        // objects are destroyed on the way, and the caller gets an ordinary exit code in place of
        // an abort.
        return runMain(argc, argv);
    } catch (...) {
        std::fputs("zkpublish: internal error\n", stderr);
        return 3;
    }
}
