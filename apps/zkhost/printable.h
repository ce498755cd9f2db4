#pragma once
// The text of zkhost's output lines.

#include <string>

#include "zko/version.h"

namespace zkhost {

// Text for one line of output: control characters (and the backslash) are written as \xHH.
std::string printable(const std::string& text);

// A size for people: "512 bytes", "1.5 KiB", "64.0 MiB", "2.3 GiB".
std::string humanBytes(unsigned long long bytes);

// Whether version `a` is lower than `b`.
bool lower(const zko::Version& a, const zko::Version& b);

}  // namespace zkhost
