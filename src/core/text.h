#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra {

// Text that came from outside, made safe to show. Both functions read the
// bytes as UTF-8 (invalid sequences become U+FFFD) and write every
// character that is not printable as "\u{hex}": the C0 and C1 controls,
// DEL, and the invisible format characters that could disguise the text
// around them (soft hyphen, zero-width and direction marks, BOM...).

// For the terminal: a peer cannot send escape sequences to the user's
// screen. Everything printable is kept as it is.
std::string escape_control(std::string_view text);

// For messages: the text in double quotes, with \" \\ \t \r \n \0 written
// as escapes as well ("path \"a\\tb\" is outside ...").
std::string debug_quote(std::string_view text);

// For log lines: debug_quote's form cut on a character so that at most
// `budget` bytes stand between the quotes, followed by `…(+N bytes)`, N the
// bytes of `text` left out, when it was cut. Costs about `budget`, however
// long `text` is.
std::string quote_cut(std::string_view text, std::size_t budget);

}  // namespace tovra
