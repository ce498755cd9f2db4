#pragma once

#include <string>

#include <wx/string.h>

namespace zko {

// Narrow strings are UTF-8. Invalid input is replaced by U+FFFD: each byte of a malformed UTF-8
// sequence, and each surrogate or value beyond U+10FFFF of the wide text. Neither function fails.
std::string toAnsi(const wxString& text);
std::string toAnsi(const wchar_t* text);
wxString toUnicode(const std::string& text);
wxString toUnicode(const char* text);

// Shortens text to at most `limit` characters (code points, never splitting one): the head and the
// tail are kept with "..." between them. Text that fits is returned unchanged; a limit below 4
// keeps just the first `limit` characters.
std::string limitStringSize(const std::string& text, size_t limit);

// Replaces every occurrence of `from` in `text`, in place, scanning left to right without
// rescanning replaced text. Returns the number of replacements. An empty `from` replaces nothing.
size_t replaceSubString(wxString& text, const wxString& from, const wxString& to);

// For "http://h:8080/center/registry.rar": "http://h:8080". A URL without a scheme gets "http://".
wxString getServerAddressWithHttp(const wxString& url);
// For "http://h:8080/center/registry.rar": "http://h:8080/center" (the URL up to its last "/",
// query and fragment removed). For a URL with no path: the server address.
wxString getServerDirectoryWithHttp(const wxString& url);

}  // namespace zko
