#pragma once
// The one check of an update-center URL, shared by the reference host (its configuration) and the
// publisher (--url): a URL that one refuses, the other refuses too.

#include <string>

namespace zkcenterurl {

// Null when `url` is an update-center URL the update service can fetch: "http://" or "https://", a
// host name or address (an IPv6 address in brackets), an optional port 1 to 65535, then nothing or
// a path starting with "/" (a query is passed on as it is); no blanks or control characters
// anywhere. Otherwise what is wrong with it.
const char* urlProblem(const std::string& url);

}  // namespace zkcenterurl
