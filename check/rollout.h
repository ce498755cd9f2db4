#pragma once
// The installation's place in a center's phased rollout (the statement's rollout=PERCENT,
// trust/statement.h): a random id drawn once and kept in the update working directory
// ("installation-id"), and its bucket, 0 to 99, a function of the id alone. A center at PERCENT
// releases its newer versions to the installations whose bucket is below PERCENT; raising
// PERCENT releases them to more installations and never to fewer, and a bucket never moves.
// What the center holds back from an installation is offered to it all the same when the host
// lists its id in zko::kForcedUpdatesFileName (host/update_service_api.h).

#include <set>
#include <string>

namespace rollout {

constexpr const char* kInstallationIdFile = "installation-id";

// The bucket of an installation id.
int bucketOf(const std::string& id);

// The bucket of the installation whose working directory is `workingDirectory`: of the id kept
// there, or of a new one, drawn and kept now. -1 when there is none and none can be kept (the
// reason in `problem`): such an installation is held back until the rollout reaches 100 %,
// since a bucket drawn anew at every check would move.
int installationBucket(const std::string& workingDirectory, std::string* problem);

// The ids of zko::kForcedUpdatesFileName in `workingDirectory` ("*" for all), which is removed:
// the host's request counts for the one check that reads it.
std::set<std::string> takeForcedUpdates(const std::string& workingDirectory);

}  // namespace rollout
