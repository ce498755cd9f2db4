#pragma once
// zkhost rollback ID...: returns components to the previous version kept in the store, and
// update --force: takes a held-back version anyway (docs/zkhost.md, "Rollback").

#include <string>
#include <vector>

#include "apps/zkhost/host_config.h"

namespace zkhost {

// Rolls the components `ids` back, all or none: each must have an earlier version in the
// registry whose files are in the store and match their recorded SHA-256. The registry update
// goes through the service's journal (<work>/.zkupdate.journal): the held-back record and "main"
// are staged, the journal is written, they are renamed into place, and then the current
// version's registry files are removed; a kill at any point is finished by the next run's
// repair. Writes the run report (kind "rollback") and prints the outcome; returns the exit code.
int runRollback(const std::vector<std::string>& ids, const HostConfig& config);

// update --force: the held-back record of `ids` (none: of every component) goes, so that the
// check offers their versions again. False (with a line on standard error) when the record cannot
// be written.
bool releaseHeldBack(const std::vector<std::string>& ids, const HostConfig& config);

}  // namespace zkhost
