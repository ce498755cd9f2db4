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

}  // namespace zkplatform
