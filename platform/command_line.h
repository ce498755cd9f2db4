#pragma once

#include <string>
#include <vector>

namespace zkplatform {

// Splits a parameter text into arguments the way a Windows command line is split:
// - blanks and tabs outside double quotes separate arguments;
// - a double quote starts or ends a quoted part and is not kept; "" gives an empty argument;
// - 2n backslashes before a double quote give n backslashes (the quote then starts or ends a
//   quoted part), 2n+1 backslashes before one give n backslashes and a literal double quote;
// - other backslashes are kept as they are; an unclosed quoted part runs to the end of the text.
// Null gives no arguments.
std::vector<std::wstring> splitCommandLine(const wchar_t* text);

// The inverse: a command line that splitCommandLine (and the Windows C runtime of the program
// started with it) splits back into exactly `args`. An argument without blanks, tabs or double
// quotes, and not empty, stays as it is; any other is put in double quotes, with a backslash
// before each double quote of its own, and the backslashes before such a quote or before the
// closing quote doubled. On Windows child processes are started with such a line (no shell is
// involved, so nothing else in it is special).
std::wstring joinCommandLine(const std::vector<std::wstring>& args);

}  // namespace zkplatform
