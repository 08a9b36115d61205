#pragma once

// Keysyms, the X11 and XKB names of what a key types, shared by the
// desktops that post keys by what they type (XTest, the desktop portal).

#include <cstdint>
#include <string_view>

#include "platform/desktop.h"

namespace tovra::keysyms {

// The keysym of a named key: option is Alt, command is Super.
uint32_t named_keysym(NamedKey key);

// The keysym that types code point `cp`: Latin-1 keysyms equal their code
// points, and every other character has a Unicode keysym; line breaks are
// Return and tab is Tab. 0 for other control characters.
uint32_t text_keysym(char32_t cp);

// Decodes one UTF-8 sequence at text[i], advancing i; U+FFFD for a bad one.
char32_t next_code_point(std::string_view text, size_t& i);

}  // namespace tovra::keysyms
