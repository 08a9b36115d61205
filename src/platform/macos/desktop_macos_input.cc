// macOS synthetic input: CGEvents from one event source, posted at the HID
// level. Pointer positions are in global points (top-left origin).

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <vector>

#include "platform/macos/desktop_macos.h"

namespace tovra::macos {

using namespace macsdk;

namespace {

// Virtual key codes of the named keys, in NamedKey order.
constexpr std::array<CGKeyCode, static_cast<size_t>(NamedKey::f12) + 1> kNamedCodes = {
    0x24, 0x30, 0x31,              // return, tab, space
    0x33, 0x75, 0x35,              // backspace, forward delete, escape
    0x7E, 0x7D, 0x7B, 0x7C,        // up, down, left, right
    0x73, 0x77, 0x74, 0x79,        // home, end, page up, page down
    0x39, 0x38, 0x3B, 0x3A, 0x37,  // caps lock, shift, control, option, command
    0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F,  // F1..F12
};

// Key positions of the ANSI layout: each character (and its shifted form)
// and the key that types it.
struct CharKey {
  char plain, shifted;
  CGKeyCode code;
};
constexpr CharKey kCharKeys[] = {
    {'a', 'A', 0x00},   {'s', 'S', 0x01}, {'d', 'D', 0x02},  {'f', 'F', 0x03},   {'h', 'H', 0x04},
    {'g', 'G', 0x05},   {'z', 'Z', 0x06}, {'x', 'X', 0x07},  {'c', 'C', 0x08},   {'v', 'V', 0x09},
    {'b', 'B', 0x0B},   {'q', 'Q', 0x0C}, {'w', 'W', 0x0D},  {'e', 'E', 0x0E},   {'r', 'R', 0x0F},
    {'y', 'Y', 0x10},   {'t', 'T', 0x11}, {'1', '!', 0x12},  {'2', '@', 0x13},   {'3', '#', 0x14},
    {'4', '$', 0x15},   {'6', '^', 0x16}, {'5', '%', 0x17},  {'=', '+', 0x18},   {'9', '(', 0x19},
    {'7', '&', 0x1A},   {'-', '_', 0x1B}, {'8', '*', 0x1C},  {'0', ')', 0x1D},   {']', '}', 0x1E},
    {'o', 'O', 0x1F},   {'u', 'U', 0x20}, {'[', '{', 0x21},  {'i', 'I', 0x22},   {'p', 'P', 0x23},
    {'l', 'L', 0x25},   {'j', 'J', 0x26}, {'\'', '"', 0x27}, {'k', 'K', 0x28},   {';', ':', 0x29},
    {'\\', '|', 0x2A},  {',', '<', 0x2B}, {'/', '?', 0x2C},  {'n', 'N', 0x2D},   {'m', 'M', 0x2E},
    {'.', '>', 0x2F},   {'`', '~', 0x32}, {' ', ' ', 0x31},  {'\t', '\t', 0x30}, {'\r', '\r', 0x24},
    {'\n', '\n', 0x24},
};

// UTF-8 (valid) to UTF-16.
std::vector<UniChar> utf16(std::string_view s) {
  std::vector<UniChar> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + len > s.size()) break;
    char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<UniChar>(0xD800 + (c >> 10)));
      out.push_back(static_cast<UniChar>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<UniChar>(c));
    }
  }
  return out;
}

// Applications read at most 20 UTF-16 units of one key event's text.
constexpr size_t kTextChunk = 20;

class MacInput final : public InputBackend {
 public:
  explicit MacInput(CGEventSourceRef source) : source_(source) {}
  ~MacInput() override { CFRelease(source_); }

  Result<GlobalPoint> pointer_position() override {
    auto p = location();
    if (!p) return fail(std::move(p.error()));
    return GlobalPoint{static_cast<int32_t>(std::floor(p->x)),
                       static_cast<int32_t>(std::floor(p->y))};
  }

  Result<void> move_pointer(GlobalPoint target, int32_t, int32_t) override {
    // Moves with a button down are drags, or applications see no drag.
    CGEventType type = kCGEventMouseMoved;
    CGMouseButton button = kCGMouseButtonLeft;
    if (CGEventSourceButtonState(kCGEventSourceStateCombinedSessionState, kCGMouseButtonLeft)) {
      type = kCGEventLeftMouseDragged;
    } else if (CGEventSourceButtonState(kCGEventSourceStateCombinedSessionState,
                                        kCGMouseButtonRight)) {
      type = kCGEventRightMouseDragged;
      button = kCGMouseButtonRight;
    } else if (CGEventSourceButtonState(kCGEventSourceStateCombinedSessionState,
                                        kCGMouseButtonCenter)) {
      type = kCGEventOtherMouseDragged;
      button = kCGMouseButtonCenter;
    }
    CGPoint at{static_cast<double>(target.x), static_cast<double>(target.y)};
    return post(CGEventCreateMouseEvent(source_, type, at, button));
  }

  Result<void> button_down(MouseButton button, int click_count) override {
    return click_event(button, true, click_count);
  }
  Result<void> button_up(MouseButton button, int click_count) override {
    return click_event(button, false, click_count);
  }

  Result<void> key_down(Key key) override { return key_event(key, true); }
  Result<void> key_up(Key key) override { return key_event(key, false); }

  Result<Typed> type_text(std::string_view text) override {
    std::vector<UniChar> units = utf16(text);
    for (size_t i = 0; i < units.size();) {
      size_t n = std::min(kTextChunk, units.size() - i);
      // Keep a surrogate pair in one event.
      if (n == kTextChunk && units[i + n - 1] >= 0xD800 && units[i + n - 1] < 0xDC00) --n;
      for (bool down : {true, false}) {
        CGEventRef ev = CGEventCreateKeyboardEvent(source_, 0, down);
        if (!ev) return fail("type text: cannot create a keyboard event");
        CGEventKeyboardSetUnicodeString(ev, n, units.data() + i);
        CGEventSetFlags(ev, 0);
        if (auto r = post(ev); !r) return fail(r.error());
      }
      i += n;
    }
    return Typed{text.size()};
  }

  Result<Scrolled> scroll_lines(ScrollAxis axis, int32_t lines) override {
    // A positive wheel delta scrolls up (or left): the agent's sign is the
    // opposite.
    int32_t delta = lines == INT32_MIN ? INT32_MAX : -lines;
    CGEventRef ev =
        axis == ScrollAxis::vertical
            ? CGEventCreateScrollWheelEvent(source_, kCGScrollEventUnitLine, 1, delta)
            : CGEventCreateScrollWheelEvent(source_, kCGScrollEventUnitLine, 2, 0, delta);
    if (auto r = post(ev); !r) return fail(std::move(r.error()));
    return Scrolled{lines};
  }

 private:
  Result<CGPoint> location() {
    CGEventRef ev = CGEventCreate(nullptr);
    if (!ev) return fail("read pointer position: cannot create an event");
    CGPoint p = CGEventGetLocation(ev);
    CFRelease(ev);
    return p;
  }

  Result<void> click_event(MouseButton button, bool down, int click_count) {
    auto at = location();
    if (!at) return fail(std::move(at.error()));
    CGEventType type;
    CGMouseButton cg_button;
    switch (button) {
      case MouseButton::left:
        type = down ? kCGEventLeftMouseDown : kCGEventLeftMouseUp;
        cg_button = kCGMouseButtonLeft;
        break;
      case MouseButton::right:
        type = down ? kCGEventRightMouseDown : kCGEventRightMouseUp;
        cg_button = kCGMouseButtonRight;
        break;
      default:
        type = down ? kCGEventOtherMouseDown : kCGEventOtherMouseUp;
        cg_button = kCGMouseButtonCenter;
        break;
    }
    CGEventRef ev = CGEventCreateMouseEvent(source_, type, *at, cg_button);
    if (ev) CGEventSetIntegerValueField(ev, kCGMouseEventClickState, click_count);
    return post(ev);
  }

  Result<void> key_event(Key key, bool down) {
    auto code = key_code(key);
    if (!code) return fail(fmt::format("no key types {:?} on this keyboard", key.character));
    CGEventFlags flag = modifier_flag(key);
    if (down) {
      flags_ |= flag;
    } else {
      flags_ &= ~flag;
    }
    CGEventRef ev = CGEventCreateKeyboardEvent(source_, *code, down);
    if (ev) CGEventSetFlags(ev, flags_);
    return post(ev);
  }

  // Posts and releases `ev`.
  static Result<void> post(CGEventRef ev) {
    if (!ev) return fail("post input event: cannot create the event");
    CGEventPost(kCGHIDEventTap, ev);
    CFRelease(ev);
    return {};
  }

  CGEventSourceRef source_;
  CGEventFlags flags_ = 0;  // modifiers this backend holds down
};

}  // namespace

std::optional<CGKeyCode> key_code(Key key) {
  if (key.kind == Key::Kind::named) return kNamedCodes[static_cast<size_t>(key.named)];
  for (const auto& k : kCharKeys) {
    if (k.plain == key.character || k.shifted == key.character) return k.code;
  }
  return std::nullopt;
}

CGEventFlags modifier_flag(Key key) {
  if (key.kind != Key::Kind::named) return 0;
  switch (key.named) {
    case NamedKey::shift:
      return kCGEventFlagMaskShift;
    case NamedKey::control:
      return kCGEventFlagMaskControl;
    case NamedKey::option:
      return kCGEventFlagMaskAlternate;
    case NamedKey::command:
      return kCGEventFlagMaskCommand;
    default:
      return 0;
  }
}

Result<std::unique_ptr<InputBackend>> make_input() {
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (!source) return fail("no connection could be established: (failed creating event source)");
  return std::unique_ptr<InputBackend>(std::make_unique<MacInput>(source));
}

}  // namespace tovra::macos
