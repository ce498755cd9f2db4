#include "zko/strings.h"

#include <cstdint>
#include <string>
#include <vector>

#include "utf8.h"

namespace zko {

namespace detail {

// The caller must pass i below text.size(), since the first byte is read unchecked. codePoint may
// be null, and is left untouched when 0 is returned.
size_t utf8SequenceLength(const std::string& text, size_t i, uint32_t* codePoint) {
    const size_t n = text.size();
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        if (codePoint)
            *codePoint = b0;
        return 1;
    }
    size_t len;
    uint32_t cp;
    // The smallest value that needs this many bytes. E0 80 80 decodes to 0, which is below 0x800,
    // so it is refused as overlong.
    uint32_t minimum;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0;  // continuation byte, overlong lead (C0, C1) or F5..FF
    }
    // Written as a subtraction because i is below n, so nothing can wrap around.
    if (n - i < len)
        return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (codePoint)
        *codePoint = cp;
    return len;
}

void appendUtf8(std::string& out, uint32_t cp) {
    // Replaced before the length is chosen, so the substitute gets its proper three bytes.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace detail

namespace {

// Wide text as code points: UTF-32 where wchar_t has 32 bits, UTF-16 where it has 16. Lone
// surrogates and values beyond U+10FFFF come out as U+FFFD.
template <class Next>
std::string wideToUtf8(Next next) {
    std::string out;
    uint32_t unit;
    // Holds a unit that was read ahead while looking for a low surrogate but turned out not to be
    // one.
    bool pending = false;
    uint32_t pendingUnit = 0;
    for (;;) {
        if (pending) {
            unit = pendingUnit;
            pending = false;
        } else if (!next(unit)) {
            break;
        }
        if (sizeof(wchar_t) == 2 && unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low;
            if (next(low)) {
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    detail::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
                // The unit goes through the loop again, as it may be ordinary text or another high
                // surrogate: D83D 0041 yields U+FFFD and then "A".
                pending = true;
                pendingUnit = low;
            }
            detail::appendUtf8(out, 0xFFFD);
            continue;
        }
        detail::appendUtf8(out, unit);  // maps surrogates and out-of-range values to U+FFFD
    }
    return out;
}

void appendWide(std::wstring& out, uint32_t cp) {
    if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
        // The reverse of the pairing above: 0x1F600 leaves 0xF600, which splits into D83D and
        // DE00.
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(cp));
    }
}

// Byte offsets of the first `count` code points' ends (invalid bytes count one each).
size_t advanceCodePoints(const std::string& text, size_t from, size_t count) {
    size_t i = from;
    while (count > 0 && i < text.size()) {
        const size_t len = detail::utf8SequenceLength(text, i, nullptr);
        i += len ? len : 1;
        --count;
    }
    return i;
}

// Must step over invalid bytes exactly as advanceCodePoints does, because limitStringSize feeds
// counts from here into it.
size_t countCodePoints(const std::string& text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        const size_t len = detail::utf8SequenceLength(text, i, nullptr);
        i += len ? len : 1;
    }
    return count;
}

bool hasScheme(const wxString& url, size_t* afterScheme) {
    const size_t pos = url.find(wxT("://"));
    if (pos == wxString::npos || pos == 0)
        return false;
    for (size_t i = 0; i < pos; ++i) {
        const wxUniChar c = url[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return false;
    }
    *afterScheme = pos + 3;
    return true;
}

// The URL with a scheme, trimmed, and the offset where its authority starts.
wxString withScheme(const wxString& url, size_t* authorityStart) {
    wxString text = url;
    // Done before the scheme test, which a leading blank would fail.
    text.Trim(true).Trim(false);
    if (!hasScheme(text, authorityStart)) {
        text = wxT("http://") + text;
        *authorityStart = 7;
    }
    return text;
}

}  // namespace

// The result is UTF-8 whatever the locale.
std::string toAnsi(const wxString& text) {
    wxString::const_iterator it = text.begin();
    const wxString::const_iterator end = text.end();
    return wideToUtf8([&](uint32_t& unit) {
        if (it == end)
            return false;
        unit = static_cast<uint32_t>((*it).GetValue());
        ++it;
        return true;
    });
}

std::string toAnsi(const wchar_t* text) {
    if (!text)
        return std::string();
    const wchar_t* p = text;
    return wideToUtf8([&](uint32_t& unit) {
        if (*p == 0)
            return false;
        unit = static_cast<uint32_t>(*p++);
        return true;
    });
}

wxString toUnicode(const std::string& text) {
    std::wstring out;
    // Enough for the whole result: no sequence yields more wide units than it has bytes.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = detail::utf8SequenceLength(text, i, &cp);
        if (len == 0) {
            appendWide(out, 0xFFFD);
            ++i;
        } else {
            appendWide(out, cp);
            i += len;
        }
    }
    return wxString(out);
}

wxString toUnicode(const char* text) {
    if (!text)
        return wxString();
    return toUnicode(std::string(text));
}

// The limit counts code points, not bytes, and the dots are part of it. Ten letters "abcdefghij"
// with limit 8 keep 5, split 3 and 2, giving "abc...ij"; an odd remainder favours the head.
std::string limitStringSize(const std::string& text, size_t limit) {
    const size_t count = countCodePoints(text);
    if (count <= limit)
        return text;
    // Three dots would leave no room for text here, so the start is kept alone.
    if (limit < 4)
        return text.substr(0, advanceCodePoints(text, 0, limit));
    const size_t kept = limit - 3;
    const size_t head = (kept + 1) / 2;
    const size_t tail = kept - head;
    const size_t headEnd = advanceCodePoints(text, 0, head);
    const size_t tailStart = advanceCodePoints(text, 0, count - tail);
    return text.substr(0, headEnd) + "..." + text.substr(tailStart);
}

size_t replaceSubString(wxString& text, const wxString& from, const wxString& to) {
    // An empty pattern matches everywhere without advancing start, so the loop would not end.
    if (from.empty())
        return 0;
    size_t count = 0;
    wxString result;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(from, start);
        if (pos == wxString::npos)
            break;
        result.append(text, start, pos - start);
        result.append(to);
        // The search resumes in the source after the match, so inserted text is not searched: "a"
        // to "aa" turns "aba" into "aabaa" with a count of 2.
        start = pos + from.length();
        ++count;
    }
    if (count == 0)
        return 0;
    result.append(text, start, wxString::npos);
    text = result;
    return count;
}

wxString getServerAddressWithHttp(const wxString& url) {
    size_t authority = 0;
    const wxString text = withScheme(url, &authority);
    size_t end = text.length();
    for (size_t i = authority; i < text.length(); ++i) {
        const wxUniChar c = text[i];
        if (c == '/' || c == '?' || c == '#' || c == '\\') {
            end = i;
            break;
        }
    }
    return text.substr(0, end);
}

wxString getServerDirectoryWithHttp(const wxString& url) {
    size_t authority = 0;
    wxString text = withScheme(url, &authority);
    for (size_t i = authority; i < text.length(); ++i) {
        const wxUniChar c = text[i];
        if (c == '?' || c == '#') {
            text.erase(i);
            break;
        }
    }
    size_t pathStart = wxString::npos;
    for (size_t i = authority; i < text.length(); ++i) {
        if (text[i] == '/' || text[i] == '\\') {
            pathStart = i;
            break;
        }
    }
    if (pathStart == wxString::npos)
        return text;
    size_t last = pathStart;
    for (size_t i = pathStart; i < text.length(); ++i) {
        if (text[i] == '/' || text[i] == '\\')
            last = i;
    }
    return text.substr(0, last);
}

}  // namespace zko
