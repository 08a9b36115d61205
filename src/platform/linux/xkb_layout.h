#pragma once

// What a keyboard layout can type, read with libxkbcommon (opened on first
// use) from the layout's text as a compositor sends it to its clients.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace tovra::xkb_layout {

// A character the layout types, and the keysym of the key that types it.
struct Typed {
  char32_t character = 0;
  uint32_t keysym = 0;
  friend bool operator==(const Typed&, const Typed&) = default;
};

// Every character that some key of the layout's first group types, at any
// level, sorted by character (the first key's keysym where several type
// it). Fails when libxkbcommon cannot be loaded or the text does not
// compile.
Result<std::vector<Typed>> characters_of(const std::string& keymap_text);

}  // namespace tovra::xkb_layout
