#include "platform/linux/keysyms.h"

#include <X11/keysym.h>

namespace tovra::keysyms {

uint32_t named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::return_key:
      return XK_Return;
    case NamedKey::tab:
      return XK_Tab;
    case NamedKey::space:
      return XK_space;
    case NamedKey::backspace:
      return XK_BackSpace;
    case NamedKey::forward_delete:
      return XK_Delete;
    case NamedKey::escape:
      return XK_Escape;
    case NamedKey::up_arrow:
      return XK_Up;
    case NamedKey::down_arrow:
      return XK_Down;
    case NamedKey::left_arrow:
      return XK_Left;
    case NamedKey::right_arrow:
      return XK_Right;
    case NamedKey::home:
      return XK_Home;
    case NamedKey::end:
      return XK_End;
    case NamedKey::page_up:
      return XK_Prior;
    case NamedKey::page_down:
      return XK_Next;
    case NamedKey::caps_lock:
      return XK_Caps_Lock;
    case NamedKey::shift:
      return XK_Shift_L;
    case NamedKey::control:
      return XK_Control_L;
    case NamedKey::option:
      return XK_Alt_L;
    case NamedKey::command:
      return XK_Super_L;
    case NamedKey::f1:
      return XK_F1;
    case NamedKey::f2:
      return XK_F2;
    case NamedKey::f3:
      return XK_F3;
    case NamedKey::f4:
      return XK_F4;
    case NamedKey::f5:
      return XK_F5;
    case NamedKey::f6:
      return XK_F6;
    case NamedKey::f7:
      return XK_F7;
    case NamedKey::f8:
      return XK_F8;
    case NamedKey::f9:
      return XK_F9;
    case NamedKey::f10:
      return XK_F10;
    case NamedKey::f11:
      return XK_F11;
    case NamedKey::f12:
      return XK_F12;
  }
  return 0;
}

uint32_t text_keysym(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  if (cp < 0x100) return cp;
  return 0x01000000 + cp;
}

char32_t next_code_point(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xf0 ? 3 : b0 >= 0xe0 ? 2 : b0 >= 0xc0 ? 1 : -1;
  if (extra < 0 || b0 > 0xf4) return 0xfffd;
  char32_t cp = b0 & (0x3f >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return 0xfffd;
  return cp;
}

}  // namespace tovra::keysyms
