#pragma once
// Windows only: the system's text of an error code, and UTF-8 text as the wide strings the
// system's W functions take.

#ifdef _WIN32

#include <string>

namespace zkplatform {

// "Access is denied. (error 5)": the system's message without its line end, and the code.
std::string windowsErrorText(unsigned long code);
std::wstring toWide(const std::string& utf8);
std::string fromWide(const std::wstring& wide);

}  // namespace zkplatform

#endif  // _WIN32
