#pragma once

#include <string>

namespace zkunrar {

// Texts from an archive as the tool prints them: every message stays on one line and no byte of
// an archive can move the cursor or change a terminal's state.

// `text` with each control character (C0, DEL, and the UTF-8 forms of C1) written as \xNN.
std::string escapeControls(const std::string& text);

// An entry name or link target for a message: as it is when it holds no control character and
// does not start with a double quote; otherwise in double quotes with \", \\ and \xNN escapes,
// so that no two names look alike.
std::string displayName(const std::string& name);

}  // namespace zkunrar
