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
// The file's number on its volume (what an inode number is on Linux: a file that replaced
// another by a rename has a new one) and the time of its last write, in 100 ns units. False when
// the file cannot be opened.
bool fileIndexAndWriteTime(const std::string& path, unsigned long long& index,
                           unsigned long long& writeTime);

}  // namespace zkplatform

#endif  // _WIN32
