#include "platform/command_line.h"

namespace zkplatform {

std::vector<std::wstring> splitCommandLine(const wchar_t* text) {
    std::vector<std::wstring> args;
    if (!text)
        return args;
    const std::wstring s(text);
    const size_t n = s.size();
    std::wstring current;
    // Kept apart from current because an argument can be empty: a pair of quotes with nothing
    // between them still yields one.
    bool inArgument = false;
    bool inQuotes = false;
    size_t i = 0;
    while (i < n) {
        const wchar_t c = s[i];
        if (!inQuotes && (c == L' ' || c == L'\t')) {
            if (inArgument) {
                args.push_back(current);
                current.clear();
                inArgument = false;
            }
            ++i;
            continue;
        }
        inArgument = true;
        if (c == L'\\') {
            size_t end = i;
            while (end < n && s[end] == L'\\')
                ++end;
            const size_t count = end - i;
            // Backslashes are special only in front of a quote. Three and a quote give one
            // backslash and a literal quote; two give one backslash, and the quote then toggles
            // quoting.
            if (end < n && s[end] == L'"') {
                current.append(count / 2, L'\\');
                if (count % 2 == 1) {
                    current += L'"';
                    i = end + 1;
                } else {
                    i = end;  // the quote is a delimiter, handled next
                }
            } else {
                current.append(count, L'\\');
                i = end;
            }
            continue;
        }
        if (c == L'"') {
            inQuotes = !inQuotes;
            ++i;
            continue;
        }
        current += c;
        ++i;
    }
    // The end of the text also ends an argument whose quote was never closed.
    if (inArgument)
        args.push_back(current);
    return args;
}

std::wstring joinCommandLine(const std::vector<std::wstring>& args) {
    std::wstring line;
    for (const std::wstring& arg : args) {
        if (!line.empty())
            line += L' ';
        if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
            line += arg;
            continue;
        }
        line += L'"';
        size_t backslashes = 0;
        for (const wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') {
                line.append(backslashes * 2 + 1, L'\\');
                line += L'"';
            } else {
                line.append(backslashes, L'\\');
                line += c;
            }
            backslashes = 0;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace zkplatform
