#include "platform/linux/wayland_keymap.h"

#include <algorithm>
#include <fmt/format.h>

namespace tovra::wayland_keys {
namespace {

// A key of the base layout: its evdev code and its two levels (XKB keysym
// names; the second may be empty).
struct BaseKey {
  uint32_t code;
  const char* level1;
  const char* level2;
  char ch;  // the ASCII character of the first level, 0 for none
};

// The US layout's keys, then one key of its own for each character that
// US types with Shift, so that every printable ASCII character is on the
// first level of some key.
constexpr BaseKey kBase[] = {
    {1, "Escape", "", 0},         {2, "1", "exclam", '1'},
    {3, "2", "at", '2'},          {4, "3", "numbersign", '3'},
    {5, "4", "dollar", '4'},      {6, "5", "percent", '5'},
    {7, "6", "asciicircum", '6'}, {8, "7", "ampersand", '7'},
    {9, "8", "asterisk", '8'},    {10, "9", "parenleft", '9'},
    {11, "0", "parenright", '0'}, {12, "minus", "underscore", '-'},
    {13, "equal", "plus", '='},   {14, "BackSpace", "", 0},
    {15, "Tab", "ISO_Left_Tab", 0}, {16, "q", "Q", 'q'},
    {17, "w", "W", 'w'},          {18, "e", "E", 'e'},
    {19, "r", "R", 'r'},          {20, "t", "T", 't'},
    {21, "y", "Y", 'y'},          {22, "u", "U", 'u'},
    {23, "i", "I", 'i'},          {24, "o", "O", 'o'},
    {25, "p", "P", 'p'},          {26, "bracketleft", "braceleft", '['},
    {27, "bracketright", "braceright", ']'}, {28, "Return", "", 0},
    {29, "Control_L", "", 0},     {30, "a", "A", 'a'},
    {31, "s", "S", 's'},          {32, "d", "D", 'd'},
    {33, "f", "F", 'f'},          {34, "g", "G", 'g'},
    {35, "h", "H", 'h'},          {36, "j", "J", 'j'},
    {37, "k", "K", 'k'},          {38, "l", "L", 'l'},
    {39, "semicolon", "colon", ';'}, {40, "apostrophe", "quotedbl", '\''},
    {41, "grave", "asciitilde", '`'}, {42, "Shift_L", "", 0},
    {43, "backslash", "bar", '\\'}, {44, "z", "Z", 'z'},
    {45, "x", "X", 'x'},          {46, "c", "C", 'c'},
    {47, "v", "V", 'v'},          {48, "b", "B", 'b'},
    {49, "n", "N", 'n'},          {50, "m", "M", 'm'},
    {51, "comma", "less", ','},   {52, "period", "greater", '.'},
    {53, "slash", "question", '/'}, {56, "Alt_L", "Meta_L", 0},
    {57, "space", "", ' '},       {58, "Caps_Lock", "", 0},
    {59, "F1", "", 0},            {60, "F2", "", 0},
    {61, "F3", "", 0},            {62, "F4", "", 0},
    {63, "F5", "", 0},            {64, "F6", "", 0},
    {65, "F7", "", 0},            {66, "F8", "", 0},
    {67, "F9", "", 0},            {68, "F10", "", 0},
    {87, "F11", "", 0},           {88, "F12", "", 0},
    {102, "Home", "", 0},         {103, "Up", "", 0},
    {104, "Prior", "", 0},        {105, "Left", "", 0},
    {106, "Right", "", 0},        {107, "End", "", 0},
    {108, "Down", "", 0},         {109, "Next", "", 0},
    {111, "Delete", "", 0},       {125, "Super_L", "", 0},
    {130, "exclam", "", '!'},     {131, "at", "", '@'},
    {132, "numbersign", "", '#'}, {133, "dollar", "", '$'},
    {134, "percent", "", '%'},    {135, "asciicircum", "", '^'},
    {136, "ampersand", "", '&'},  {137, "asterisk", "", '*'},
    {138, "parenleft", "", '('},  {139, "parenright", "", ')'},
    {140, "underscore", "", '_'}, {141, "plus", "", '+'},
    {142, "braceleft", "", '{'},  {143, "braceright", "", '}'},
    {144, "bar", "", '|'},        {145, "colon", "", ':'},
    {146, "quotedbl", "", '"'},   {147, "less", "", '<'},
    {148, "greater", "", '>'},    {149, "question", "", '?'},
    {150, "asciitilde", "", '~'},
};

constexpr uint32_t kReturn = 28, kTab = 15;

uint32_t named_code(NamedKey k) {
  switch (k) {
    case NamedKey::return_key: return kReturn;
    case NamedKey::tab: return kTab;
    case NamedKey::space: return 57;
    case NamedKey::backspace: return 14;
    case NamedKey::forward_delete: return 111;
    case NamedKey::escape: return 1;
    case NamedKey::up_arrow: return 103;
    case NamedKey::down_arrow: return 108;
    case NamedKey::left_arrow: return 105;
    case NamedKey::right_arrow: return 106;
    case NamedKey::home: return 102;
    case NamedKey::end: return 107;
    case NamedKey::page_up: return 104;
    case NamedKey::page_down: return 109;
    case NamedKey::caps_lock: return 58;
    case NamedKey::shift: return kShiftCode;
    case NamedKey::control: return 29;
    case NamedKey::option: return 56;
    case NamedKey::command: return 125;
    case NamedKey::f1: return 59;
    case NamedKey::f2: return 60;
    case NamedKey::f3: return 61;
    case NamedKey::f4: return 62;
    case NamedKey::f5: return 63;
    case NamedKey::f6: return 64;
    case NamedKey::f7: return 65;
    case NamedKey::f8: return 66;
    case NamedKey::f9: return 67;
    case NamedKey::f10: return 68;
    case NamedKey::f11: return 87;
    case NamedKey::f12: return 88;
  }
  return 0;
}

std::optional<uint32_t> char_code(char32_t c) {
  if (c >= 0x80) return std::nullopt;
  for (const BaseKey& k : kBase) {
    if (k.ch != 0 && static_cast<char32_t>(static_cast<unsigned char>(k.ch)) == c) return k.code;
  }
  return std::nullopt;
}

// Decodes one UTF-8 character at `i`, advancing it; nothing for a bad
// sequence (overlong, surrogate, beyond U+10FFFF, cut short).
std::optional<char32_t> next_char(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  i += len;
  return c;
}

}  // namespace

std::optional<uint32_t> code_of(Key key) {
  if (key.kind == Key::Kind::named) return named_code(key.named);
  return char_code(static_cast<unsigned char>(key.character));
}

std::optional<uint32_t> modifier_mask(uint32_t code) {
  switch (code) {
    case kShiftCode: return 1u << 0;
    case kCapsLockCode: return 1u << 1;
    case 29: return 1u << 2;   // Control
    case 56: return 1u << 3;   // Alt: Mod1
    case 125: return 1u << 6;  // Super: Mod4
    default: return std::nullopt;
  }
}

std::string keymap_text(const std::vector<char32_t>& spare) {
  std::string keycodes, symbols;
  auto name = [](uint32_t code) { return fmt::format("<I{}>", code + 8); };
  for (const BaseKey& k : kBase) {
    keycodes += fmt::format("    {} = {};\n", name(k.code), k.code + 8);
    if (*k.level2 != '\0') {
      symbols += fmt::format("    key {} {{ [ {}, {} ] }};\n", name(k.code), k.level1, k.level2);
    } else {
      symbols += fmt::format("    key {} {{ [ {} ] }};\n", name(k.code), k.level1);
    }
  }
  for (size_t i = 0; i < spare.size() && i < kSpareKeys; ++i) {
    const auto code = kFirstSpare + static_cast<uint32_t>(i);
    keycodes += fmt::format("    {} = {};\n", name(code), code + 8);
    symbols += fmt::format("    key {} {{ [ U{:04X} ] }};\n", name(code),
                           static_cast<uint32_t>(spare[i]));
  }
  return fmt::format(
      "xkb_keymap {{\n"
      "  xkb_keycodes \"tovra\" {{\n    minimum = 8;\n    maximum = 255;\n{}  }};\n"
      "  xkb_types \"tovra\" {{ include \"complete\" }};\n"
      "  xkb_compat \"tovra\" {{ include \"complete\" }};\n"
      "  xkb_symbols \"tovra\" {{\n{}"
      "    modifier_map Shift {{ {} }};\n"
      "    modifier_map Lock {{ {} }};\n"
      "    modifier_map Control {{ {} }};\n"
      "    modifier_map Mod1 {{ {} }};\n"
      "    modifier_map Mod4 {{ {} }};\n"
      "  }};\n"
      "}};\n",
      keycodes, symbols, name(kShiftCode), name(kCapsLockCode), name(29), name(56), name(125));
}

Result<std::vector<Chunk>> plan_text(std::string_view utf8, const std::vector<char32_t>& current) {
  std::vector<Chunk> chunks(1);
  chunks.front().spare = current;
  bool reusing = true;  // the first chunk still only uses `current`'s keys
  for (size_t i = 0; i < utf8.size();) {
    const auto c = next_char(utf8, i);
    if (!c) return fail("cannot type the text: it is not valid UTF-8");
    if (*c == '\r' && i < utf8.size() && utf8[i] == '\n') continue;  // CR LF: one Return
    Stroke s;
    if (*c == '\n' || *c == '\r') {
      s.code = kReturn;
    } else if (*c == '\t') {
      s.code = kTab;
    } else if (*c < 0x20 || (*c >= 0x7f && *c < 0xa0)) {
      return fail(fmt::format("cannot type U+{:04X}: no key types a control character",
                              static_cast<uint32_t>(*c)));
    } else if (auto base = char_code(*c)) {
      s.code = *base;
    } else if (*c >= 'A' && *c <= 'Z') {
      s = Stroke{*char_code(*c - 'A' + 'a'), true};
    } else {
      Chunk* chunk = &chunks.back();
      auto at = std::find(chunk->spare.begin(), chunk->spare.end(), *c);
      if (at == chunk->spare.end()) {
        if (reusing && chunks.size() == 1) {
          // The uploaded keymap lacks it: this chunk gets a keymap of its
          // own, made of what it types.
          reusing = false;
          std::vector<char32_t> used;
          for (const Stroke& done : chunk->strokes) {
            if (done.code >= kFirstSpare) used.push_back(chunk->spare[done.code - kFirstSpare]);
          }
          std::vector<Stroke> strokes = std::move(chunk->strokes);
          std::vector<char32_t> old = std::move(chunk->spare);
          chunk->spare.clear();
          for (char32_t u : used) {
            if (std::find(chunk->spare.begin(), chunk->spare.end(), u) == chunk->spare.end()) {
              chunk->spare.push_back(u);
            }
          }
          for (Stroke& done : strokes) {
            if (done.code >= kFirstSpare) {
              const char32_t u = old[done.code - kFirstSpare];
              done.code = kFirstSpare + static_cast<uint32_t>(
                                            std::find(chunk->spare.begin(), chunk->spare.end(), u) -
                                            chunk->spare.begin());
            }
          }
          chunk->strokes = std::move(strokes);
        }
        if (chunk->spare.size() == kSpareKeys) {
          chunks.emplace_back();
          chunk = &chunks.back();
        }
        chunk->spare.push_back(*c);
        at = chunk->spare.end() - 1;
      }
      s.code = kFirstSpare + static_cast<uint32_t>(at - chunk->spare.begin());
    }
    chunks.back().strokes.push_back(s);
    chunks.back().ends.push_back(i);
  }
  if (chunks.front().strokes.empty() && chunks.size() == 1) chunks.clear();
  return chunks;
}

}  // namespace tovra::wayland_keys
