#include "apps/zkhost/arguments.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/zkhost/exit_codes.h"

namespace zkhost {

namespace {

const char* const kUsage =
    "Usage: zkhost --config FILE [--timeout SECONDS] COMMAND [ID...]\n"
    "\n"
    "The reference host of the update service: it provides the host services over the\n"
    "installation that FILE describes, loads the plug-ins of its plug-in directory and asks the\n"
    "\"updateservice\" plug-in to act.\n"
    "\n"
    "Commands:\n"
    "  status    print the service's name, whether a check has completed, whether an update\n"
    "            is running (in this process or another), and what keeps the installation\n"
    "            from being checked or updated\n"
    "  check     check the update centers for newer components and print the outcome: up to\n"
    "            date; the newer components with their installed and remote versions; or the\n"
    "            reason of the failure\n"
    "  update [ID...]\n"
    "            check, then update the given components (no ID: every component the check\n"
    "            found newer); print a line per finished artifact and component, then each\n"
    "            component's installed version before and after, or why it failed, and what\n"
    "            the clean-up of the store freed\n"
    "  rollback ID...\n"
    "            return the components to the previous version kept in the store; the check\n"
    "            does not offer the rolled-back version again until a newer one is published\n"
    "\n"
    "Options:\n"
    "  --config FILE      the host configuration (INI; see docs/zkhost.md); also --config=FILE\n"
    "  --timeout SECONDS  check, update: give up after this many seconds without progress\n"
    "                     (nothing downloaded, unpacked or logged; default 120); also\n"
    "                     --timeout=SECONDS\n"
    "  --force            check, update: contact the update centers even where they asked\n"
    "                     to be left alone until a later time (Retry-After); update: also\n"
    "                     take the given components (no ID: all) that the center's phased\n"
    "                     rollout holds back from this installation, or\n"
    "                     that a rollback holds back\n"
    "  --json             check, update: print the run's report (JSON) in place of the text;\n"
    "                     status: the state and the last run's report (docs/run-report.md)\n"
    "  --help             show this text\n"
    "  --version          show the version of zkhost\n"
    "\n"
    "Exit codes:\n"
    "  0   success; check: everything is up to date; update: every selected component was\n"
    "      installed, or there was nothing to update\n"
    "  1   check: updates are available\n"
    "  2   check, update: the check failed\n"
    "  3   check, update: no outcome: no progress for the timeout's length\n"
    "  4   update: the update failed\n"
    "  5   update: refused (the installed version.control differs from the update center's)\n"
    "  6   check, update: cancelled (the window's Exit or Cancel, the window destroyed, or\n"
    "      SIGINT, SIGTERM or SIGHUP)\n"
    "  7   check, update, rollback, status: another run is under way on the installation (its lock "
    "is\n"
    "      held)\n"
    "  8   update: the update center has no component of an ID given (nothing was updated)\n"
    "  9   status: the installation cannot be checked or updated as it is set up (each\n"
    "      problem is printed)\n"
    "  10  rollback: nothing was rolled back (the reason is printed)\n"
    "  64  bad command line\n"
    "  65  missing or invalid configuration\n"
    "  69  the update service is not available (plug-in missing or not registered)\n"
    "  70  the toolkit could not be initialised\n";

bool startsWithOption(const std::string& arg, const char* prefix) {
    return arg.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

int parseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--version") {
            std::printf("zkhost %s\n", ZK_VERSION);
            return kExitOk;
        } else if (arg == "--config" || arg == "--timeout" || startsWithOption(arg, "--config=") ||
                   startsWithOption(arg, "--timeout=")) {
            // "--config FILE" or "--config=FILE".
            std::string value;
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
            } else if (i + 1 >= argc) {
                std::fprintf(stderr, "zkhost: %s needs a value\n%s", arg.c_str(), kUsage);
                return kExitUsage;
            } else {
                value = argv[++i];
            }
            if (value.empty()) {
                std::fprintf(stderr, "zkhost: %s needs a value\n%s", arg.c_str(), kUsage);
                return kExitUsage;
            }
            if (arg == "--config") {
                options->config = value;
            } else {
                char* end = nullptr;
                long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end || n < 1 || n > 86400) {
                    std::fprintf(stderr,
                                 "zkhost: --timeout needs a number of seconds, not \"%s\"\n",
                                 value.c_str());
                    return kExitUsage;
                }
                options->timeoutSeconds = static_cast<int>(n);
            }
        } else if (arg == "--json") {
            options->json = true;
        } else if (arg == "--force") {
            options->force = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "zkhost: unknown option %s\n%s", arg.c_str(), kUsage);
            return kExitUsage;
        } else if (options->command.empty()) {
            options->command = arg;
        } else if (options->command == "update" || options->command == "rollback") {
            options->ids.push_back(arg);
        } else {
            std::fprintf(stderr, "zkhost: unexpected argument %s\n", arg.c_str());
            return kExitUsage;
        }
    }
    if (options->config.empty()) {
        std::fprintf(stderr, "zkhost: --config FILE is required\n%s", kUsage);
        return kExitUsage;
    }
    if (options->command != "status" && options->command != "check" &&
        options->command != "update" && options->command != "rollback") {
        std::fprintf(stderr, "zkhost: %s\n%s",
                     options->command.empty() ? "no command given"
                                              : ("unknown command " + options->command).c_str(),
                     kUsage);
        return kExitUsage;
    }
    if (options->command == "rollback" && options->ids.empty()) {
        std::fprintf(stderr, "zkhost: rollback needs the ids of the components\n%s", kUsage);
        return kExitUsage;
    }
    if (options->force && (options->command == "status" || options->command == "rollback")) {
        std::fprintf(stderr, "zkhost: --force is for check and update\n%s", kUsage);
        return kExitUsage;
    }
    return -1;
}

}  // namespace zkhost
