#pragma once
// Version order, the text forms of versions and components, and the comparison of a local list of
// component versions with a remote one.

#include <map>
#include <ostream>
#include <string>

#include "zko/component.h"
#include "zko/log.h"
#include "zko/version.h"

namespace zko {

// The four numbers compared as signed integers, the first number first.
bool operator<(const Version& a, const Version& b);
bool operator>=(const Version& a, const Version& b);
bool operator<=(const Version& a, const Version& b);

// "a.b.c.d", signed decimals.
std::ostream& operator<<(std::ostream& out, const Version& version);
// The component description: "Type = ..., ComID = ..., Version = ..., Name = ...,
// ReleaseType = ..., OSType = ..., Status = ...".
std::ostream& operator<<(std::ostream& out, const Component& component);
Log& operator<<(Log& log, const Component& component);

}  // namespace zko

// Component id to version, ordered byte-wise by id.
using VersionMap = std::map<std::string, zko::Version>;

// The component description as text (see operator<< above).
std::string describeComponent(const zko::Component& component);

// True when `local` is up to date with `remote`: the same number of entries, the same ids, and no
// local version lower than its remote one. The first difference is logged at level 7.
bool compareVersionMaps(const VersionMap& local, const VersionMap& remote);

// Stores each component's version under its id, in list order (a later component of the same id
// wins).
void collectVersions(VersionMap& map, const zko::ComponentList& list);
