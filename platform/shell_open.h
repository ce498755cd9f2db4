#pragma once
// Windows only: the shell's "open" of a document or an address (ShellExecuteW with the verb
// "open", as Explorer opens it: a web address in the user's browser). The home page of the update
// window goes this way in zkhost.

#ifdef _WIN32

#include <string>

namespace zkplatform {

// True when the shell started what opens `target` (its result above 32); otherwise false with
// the shell's code and words in `why` ("the shell cannot open X: error 2 (the file is not
// found)").
bool openWithShell(const std::string& target, const std::string& parameters, std::string& why);

}  // namespace zkplatform

#endif  // _WIN32
