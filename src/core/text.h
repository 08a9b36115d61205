#pragma once

#include <string>
#include <string_view>

namespace tovra {

// Makes text that came from outside safe to print on a terminal: C0
// control characters, DEL and the C1 controls (U+0080 to U+009F) are shown
// as escapes ("\x1b", "\u{9b}") instead of reaching the terminal, so that a
// peer cannot send escape sequences to the user's screen. Everything else
// is kept as it is.
std::string escape_control(std::string_view text);

}  // namespace tovra
