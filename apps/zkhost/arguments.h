#pragma once
// zkhost's command line: its options, its command and the ids of an update, and --help.

#include <string>
#include <vector>

namespace zkhost {

struct Options {
    std::string config;
    std::string command;
    std::vector<std::string> ids;  // update, rollback
    int timeoutSeconds = 120;
    bool json = false;  // --json: the run report (status: the state and the last report)
    // --force: the Retry-After times are overridden; update: the ids (none: all) are taken
    // whatever the phased rollout or a rollback holds back.
    bool force = false;
};

// Reads the command line into `options`. Returns -1 to go on, or the exit code (--help and
// --version are printed here, a mistake is named on standard error with the usage).
int parseArguments(int argc, char** argv, Options* options);

}  // namespace zkhost
