// unrar: extracts RAR archives (and the other formats libarchive recognises) with the archiver's
// command-line syntax, refusing every entry that would land outside the destination.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "extractor.h"

#ifdef _WIN32
#include "platform/posix_at_windows.h"
#endif

namespace {

// Printed to stdout when help is requested and to stderr when no arguments are given. The exit
// codes listed here repeat the ExitCode values in extractor.h, and the switches repeat the tests
// in runMain, so a change to either has to be made here too.
const char kUsage[] =
    "Usage: unrar <command> [switches] [--] <archive> [<destination>]\n"
    "\n"
    "Commands:\n"
    "  x    extract with full paths into <destination> (default: the current directory),\n"
    "       which is created when missing; a trailing / or \\ is optional\n"
    "  t    test: read every entry and check its data, write nothing\n"
    "  l    list the entries\n"
    "\n"
    "Switches:\n"
    "  -o+  overwrite existing files (the default)\n"
    "  -o-  keep existing files and skip their entries\n"
    "  -y   assume yes on all queries (no query is ever asked; kept for compatibility)\n"
    "  --   no switches follow\n"
    "  -?, -h, --help  show this help\n"
    "  --version       show the version of this tool\n"
    "\n"
    "Formats: RAR 4 and RAR 5 (stored, compressed, solid; not encrypted, not multi-volume),\n"
    "and whatever else libarchive recognises by its content: zip, 7z, tar (also gzip, bzip2,\n"
    "xz, lzma or zstd compressed), cpio, ISO 9660, cab, lha, xar, ar.\n"
    "\n"
    "Safety: names with a .. component, absolute names, drive letters (with / or \\ as the\n"
    "separator), links that point outside the destination, hard links to anything but a file\n"
    "extracted from the same archive, and writing through a symbolic link are refused.\n"
    "\n"
    "Exit codes:\n"
    "  0   success\n"
    "  1   warning: done, but a time, a mode or a name was not restored exactly\n"
    "  2   fatal: an encrypted entry or an unsupported entry type\n"
    "  3   data error: corrupt, truncated or CRC-failing data, unsupported method\n"
    "  5   write error\n"
    "  6   the archive cannot be opened or is not an archive\n"
    "  7   bad command line\n"
    "  8   out of memory\n"
    "  9   an entry was refused as unsafe or could not be created\n"
    "  10  the archive holds no entries\n"
    "The first failure gives the code. Each failure prints one line on standard error naming\n"
    "the archive and the entry; the partial file of a failed entry is removed.\n";

// Returns the exit code as well as printing, so that a parsing step can report and leave in a
// single return statement. The message goes through %s, so a percent sign in a user's argument is
// printed as it stands.
int usageError(const std::string& message) {
    std::fprintf(stderr, "unrar: %s (see unrar -?)\n", message.c_str());
    return zkunrar::kUsageError;
}

// Removes trailing separators: the caller may write "dir/", "dir\" or "dir".
std::string trimDestination(std::string path) {
    // The size test keeps the last character, so the root directory survives: "dir//" becomes
    // "dir", while "/" and "//" both end as "/". A non-empty path therefore never becomes empty
    // here.
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

// Sets up the process-wide locale and time zone first, then turns the arguments into a Request and
// hands it to run, whose result becomes the exit code. The final 0 passed to setenv leaves a TZ
// already set by the caller in force.
int runMain(int argc, char** argv) {
    // Names are converted to UTF-8 on disk whatever the caller's locale.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "");
        // libarchive turns the local times of RAR 4 entries into Unix times with mktime, and the C
        // library looks at /etc/localtime again at every call unless TZ names the zone: one stat
        // per entry. Naming the file it would read anyway gives the same zone at no cost.
#ifndef _WIN32
    ::setenv("TZ", ":/etc/localtime", 0);
#endif

    std::vector<std::string> args(argv + 1, argv + argc);
    // Help and version win wherever they stand, even after a valid command: "x a.rar -h" prints
    // the help and extracts nothing. The scan ends at "--", so an archive really named "-h" can
    // still be given after it.
    for (const std::string& a : args) {
        if (a == "--")
            break;
        if (a == "-?" || a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return zkunrar::kOk;
        }
        if (a == "--version") {
            std::printf("unrar %s\n", ZK_VERSION);
            return zkunrar::kOk;
        }
    }
    // Has to come before args[0] is read below. Unlike requested help, this is an error, so the
    // text goes to stderr and the code is 7.
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return zkunrar::kUsageError;
    }

    zkunrar::Request request;
    const std::string command = args[0];
    if (command == "x" || command == "X")
        request.command = zkunrar::Command::Extract;
    else if (command == "t" || command == "T")
        request.command = zkunrar::Command::Test;
    else if (command == "l" || command == "L")
        request.command = zkunrar::Command::List;
    else
        return usageError("unknown command \"" + command + "\"");

    std::vector<std::string> positional;
    bool switches = true;
    // Starts at 1 because args[0] is the command. Switches may stand before, between or after the
    // names, and when both -o+ and -o- are given the last one wins.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (switches && a == "--") {
            // Only the first "--" is consumed; from then on everything is a name, including a
            // second "--". The size test in the next branch makes a lone "-" a name as well.
            switches = false;
        } else if (switches && a.size() > 1 && a[0] == '-') {
            if (a == "-o+")
                request.overwrite = true;
            else if (a == "-y")
                continue;  // nothing is ever asked
            else if (a == "-o-")
                request.overwrite = false;
            else
                return usageError("unknown switch " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty())
        return usageError("no archive given");
    if (positional.size() > 2)
        return usageError("too many arguments");
    if (positional.size() == 2 && request.command != zkunrar::Command::Extract)
        return usageError("a destination is only taken by x");
    request.archive = positional[0];
    if (positional.size() == 2)
        request.destination = trimDestination(positional[1]);
    // Only an explicit "" argument gets here. It is rejected because an empty destination in the
    // request is how an omitted one is passed on.
    if (positional.size() == 2 && request.destination.empty())
        return usageError("empty destination");
    return zkunrar::run(request, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return runMain(argc, argv);
    } catch (const std::bad_alloc&) {
        // A fixed string is written, so reporting the failure needs no new std::string when memory
        // has run out.
        std::fputs("unrar: out of memory\n", stderr);
        return zkunrar::kMemoryError;
    } catch (...) {
        std::fputs("unrar: internal error\n", stderr);
        return zkunrar::kFatal;
    }
}
