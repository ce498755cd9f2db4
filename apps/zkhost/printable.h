#pragma once
// The text of zkhost's output lines.

#include <string>

#include "zko/version.h"

namespace zkhost {

// Text for one line of output: control characters (and the backslash) are written as \xHH.
std::string printable(const std::string& text);

// Whether version `a` is lower than `b`.
bool lower(const zko::Version& a, const zko::Version& b);

}  // namespace zkhost
