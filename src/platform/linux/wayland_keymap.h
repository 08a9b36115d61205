#pragma once

// The keyboard layout our virtual keyboard posts through (Wayland): a US
// layout for every named key and ASCII character, and spare keys that are
// bound, a chunk of characters at a time, to whatever other characters a
// text holds. Pure functions; no Wayland here.
//
// Key codes are evdev codes (the virtual keyboard's unit); the keymap's
// own key codes are those plus 8, as everywhere in XKB, and stay below 256
// so that X11 programs on Xwayland can receive every one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/desktop.h"

namespace tovra::wayland_keys {

// The key a named key or an ASCII character is on in the base layout (a
// character at the first level, unshifted: "a" is the A key, "!" a key of
// its own). Nothing for a character outside printable ASCII.
std::optional<uint32_t> code_of(Key key);

// Spare keys: text characters are bound to codes from kFirstSpare, at most
// kSpareKeys of them in one keymap.
inline constexpr uint32_t kFirstSpare = 152;
inline constexpr uint32_t kSpareKeys = 247 - kFirstSpare + 1;

// The keymap in XKB's text form: the base layout plus `spare[i]` bound to
// code kFirstSpare + i (at most kSpareKeys characters, none in the base).
std::string keymap_text(const std::vector<char32_t>& spare);

// Shift's key, held for the capitals of a text; Caps Lock's.
inline constexpr uint32_t kShiftCode = 42;
inline constexpr uint32_t kCapsLockCode = 58;

// The modifier a key sets, as a mask of the keymap's real modifiers
// (Shift 1, Lock 2, Control 4, Mod1 8, Mod4 64); nothing for other keys.
std::optional<uint32_t> modifier_mask(uint32_t code);

// One key of a text: its code, and whether Shift is held around it (the
// capital letters, typed as on a keyboard).
struct Stroke {
  uint32_t code = 0;
  bool shift = false;
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

// A text cut into chunks, each typed after its own keymap is uploaded.
struct Chunk {
  std::vector<char32_t> spare;   // the chunk's spare characters; empty: base layout suffices
  std::vector<Stroke> strokes;   // the keys to press, in order
  std::vector<size_t> ends;      // for each stroke, where its characters end in the text
};

// Plans the typing of `utf8`. Characters of the base layout are typed on
// their keys; others on spare keys, new chunks starting when a chunk's
// spare keys run out. `current` is the spare set of the keymap uploaded
// last: a first chunk that fits in it reuses it (its `spare` is then the
// same set). Line breaks (LF, CR, CR LF) are Return, tab is Tab. Fails
// for text that is not UTF-8 and for characters no key can type (other
// control characters): "cannot type U+0007".
Result<std::vector<Chunk>> plan_text(std::string_view utf8, const std::vector<char32_t>& current);

}  // namespace tovra::wayland_keys
