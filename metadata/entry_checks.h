#pragma once
// Checks on names that come from the update-center server before they are kept. Ids become file
// and directory names later, and artifact locations become paths below a destination and
// arguments of the extraction tool, so a hostile or broken registry must not steer either.

#include <cstddef>
#include <string>

#include "zko/xml.h"

// Element limit of the update center's list files (the version list and the artifact list):
// enough for every realistic center, and it bounds the entries a hostile file can make the
// readers collect.
constexpr size_t kMaxCenterElements = 2u * 1000 * 1000;
// Attribute value limit of the same files: ids, versions, locations and urls of a real center are
// far shorter, and one huge value would cost several times its size once it is kept.
constexpr size_t kMaxCenterAttributeBytes = 64u * 1024;

// True when `id` can be used as a single file name. Otherwise logs, at level 5,
// `<what> "<id>": <reason>` and returns false.
bool acceptRemoteId(const std::string& id, const char* what);

// True when `location` is a relative path that stays inside its destination. Otherwise logs, at
// level 5, `Skipped artifact "<location>": <reason>` and returns false.
bool acceptArtifactLocation(const std::string& location);

// The part of a registry file's name that an id gives (registryFileName): the id without blanks,
// ASCII letters in lower case. Two ids of one key would share registry files.
std::string registryKey(const std::string& id);

// `text` made safe for one log line: control characters become '?', and text longer than 256
// characters is shortened in the middle.
std::string printableName(const std::string& text);

// Logs, at level 5, the limit that made reading `path` fail: "<path> is larger than the limit of
// <n> bytes", "<path> is nested deeper than the limit of <n> elements", "<path> has more
// elements than the limit of <n>" or "<path> has an attribute longer than the limit of <n>
// bytes". Nothing for XmlLimit::None.
void logBrokenLimit(const std::string& path, zko::XmlLimit broken, const zko::XmlLimits& limits);
