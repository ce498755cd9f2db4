/*
 * Hands a target, with optional parameters, to the shell and turns its integer-like result into a
 * bool plus an explanatory text.
 */
#include "platform/shell_open.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/windows_error.h"

namespace zkplatform {

bool openWithShell(const std::string& target, const std::string& parameters, std::string& why) {
    const std::wstring wideTarget = toWide(target);
    const std::wstring wideParameters = toWide(parameters);
    const INT_PTR result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
        nullptr, L"open", wideTarget.c_str(), parameters.empty() ? nullptr : wideParameters.c_str(),
        nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a handle only in type: 33 counts as started, 2 as an error code.
    if (result > 32)
        return true;
    why = "the shell cannot open " + target + ": " + windowsErrorText(static_cast<DWORD>(result));
    return false;
}

}  // namespace zkplatform
