// Synthetic input through XTest. Keys are found by keysym in the server's
// keyboard mapping; a keysym that no key produces (a character outside the
// layout, or a named key the layout lacks) is bound for the moment to a
// spare keycode, one with no keysyms at all, and given back shortly after
// the last action that used it (SpareKeys).

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/desktop_x11.h"
#include "platform/linux/desktop_x11_lib.h"
#include "platform/linux/keysyms.h"

namespace tovra {
namespace {

using keysyms::named_keysym;
using keysyms::next_code_point;
using keysyms::text_keysym;
using x11::Connection;

struct KeyStroke {
  KeyCode code = 0;
  bool shift = false;  // the keysym is on the key's shifted level
};

// The pause before the second and later presses of a multiple click.
constexpr std::chrono::milliseconds kRepeatClickGap{20};

// How long a spare key stays bound after the last action using it ended.
constexpr std::chrono::milliseconds kUnbindGrace{2000};

// The spare keycodes this process has bound. The keyboard mapping is the
// server's, not a connection's, so they are shared by every input backend:
// a key bound by one action may be found and used by the next, and is given
// back only when no backend holds it and kUnbindGrace has passed. A client
// reads a changed mapping only when it looks a key up, so one slow to take
// its events would otherwise find the key unbound and lose the character.
// Keys are given back on a short-lived thread, so no answer waits for it.
//
// Whoever reads the mapping to choose a key holds `mutex` from the reading
// to the hold(), and rereads the mapping when the generation has changed
// since its copy: two actions never bind one key to two characters, and a
// key is never unbound under an action that found it bound.
class SpareKeys {
 public:
  static SpareKeys& instance() {
    static auto* keys = new SpareKeys;  // the giver-back may outlive static destruction
    return *keys;
  }

  std::mutex& mutex() { return mutex_; }
  // Changes with every binding and unbinding. Under mutex().
  uint64_t generation() const { return generation_; }

  // After binding `code` on `c`. Under mutex().
  void bound(const Connection& c, KeyCode code) {
    ++generation_;
    ++keys_[{c.name(), code}].holders;
  }

  // Holds `code` if it is one of ours: true when it is. Under mutex().
  bool hold_if_ours(const Connection& c, KeyCode code) {
    auto it = keys_.find({c.name(), code});
    if (it == keys_.end()) return false;
    ++it->second.holders;
    return true;
  }

  // Lets go of `codes`; those no one holds are unbound over `c` later. A
  // lost connection is not handed on: its server has no mapping left to
  // restore, and Xlib would block any other thread that touched it.
  void release(const std::shared_ptr<Connection>& c, const std::vector<KeyCode>& codes) {
    std::lock_guard lock(mutex_);
    const auto at = std::chrono::steady_clock::now() + kUnbindGrace;
    for (KeyCode code : codes) {
      auto it = keys_.find({c->name(), code});
      if (it == keys_.end()) continue;
      Entry& e = it->second;
      if (--e.holders > 0) continue;
      if (c->is_lost()) {
        keys_.erase(it);
        continue;
      }
      e.free_at = at;
      e.via = c;
    }
    if (giver_running_) return;
    try {
      std::thread([this] { give_back(); }).detach();
      giver_running_ = true;
    } catch (const std::system_error&) {
      unbind_due(at);  // no thread to spare: now, then
    }
  }

 private:
  struct Entry {
    int holders = 0;
    std::chrono::steady_clock::time_point free_at{};
    std::shared_ptr<Connection> via;  // kept open until the key is given back
  };

  void give_back() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto next = unbind_due(std::chrono::steady_clock::now());
      if (!next) break;
      cv_.wait_until(lock, *next);
    }
    giver_running_ = false;
  }

  // Unbinds the keys free by `now`; returns when the next one is due.
  std::optional<std::chrono::steady_clock::time_point> unbind_due(
      std::chrono::steady_clock::time_point now) {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = keys_.begin(); it != keys_.end();) {
      Entry& e = it->second;
      if (e.holders > 0) {
        ++it;
      } else if (e.free_at <= now) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        e.via->trap();
        e.via->x().XChangeKeyboardMapping(e.via->display(), it->first.second, 2, none, 1);
        e.via->caught();  // a server that is gone has no mapping to restore
        ++generation_;
        it = keys_.erase(it);
      } else {
        next = next ? std::min(*next, e.free_at) : e.free_at;
        ++it;
      }
    }
    return next;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, KeyCode>, Entry> keys_;  // by display name and keycode
  uint64_t generation_ = 0;
  bool giver_running_ = false;
};

class X11Input final : public InputBackend {
 public:
  explicit X11Input(std::shared_ptr<Connection> c) : c_(std::move(c)), x_(c_->x()) {}

  ~X11Input() override {
    if (!spare_held_.empty()) SpareKeys::instance().release(c_, spare_held_);
  }

  Result<GlobalPoint> pointer_position() override {
    if (c_->is_lost()) return fail(Connection::failure("read pointer position", Connection::kLost));
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    c_->trap();
    const bool on_screen =
        x_.XQueryPointer(d(), c_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (int err = c_->caught(); err != 0) {
      return fail(Connection::failure("read pointer position", err));
    }
    // On another screen of the server: only the default screen is served.
    if (!on_screen) return kPointerElsewhere;
    return GlobalPoint{rx, ry};
  }

  Result<void> move_pointer(GlobalPoint target, int32_t, int32_t) override {
    if (auto gone = lost("move pointer"); !gone) return gone;
    // Absolute: XTest's relative motion goes through pointer acceleration.
    // On the default screen, the one served, even when the pointer is on
    // another (-1 would move it within that one).
    x_.XTestFakeMotionEvent(d(), DefaultScreen(d()), target.x, target.y, CurrentTime);
    return sync("move pointer");
  }

  Result<void> button_down(MouseButton button, int click_count) override {
    if (auto gone = lost("press mouse button"); !gone) return gone;
    // X has no click count: clients count presses that come close together.
    // A press right on the heels of the last release may still be held by
    // the window manager's click-to-focus grab and is then lost, so a
    // repeated click waits a moment first, well inside any double-click time.
    if (click_count > 1) std::this_thread::sleep_for(kRepeatClickGap);
    x_.XTestFakeButtonEvent(d(), button_number(button), True, CurrentTime);
    return sync("press mouse button");
  }

  Result<void> button_up(MouseButton button, int) override {
    if (auto gone = lost("release mouse button"); !gone) return gone;
    x_.XTestFakeButtonEvent(d(), button_number(button), False, CurrentTime);
    return sync("release mouse button");
  }

  Result<void> key_down(Key key) override { return send_key(key, true); }
  Result<void> key_up(Key key) override { return send_key(key, false); }

  Result<void> type_text(std::string_view utf8) override {
    if (auto gone = lost("type text"); !gone) return gone;
    // Every key is found (and every spare key bound) before the first is
    // pressed: a client then sees the whole new mapping before it looks
    // any of the keys up.
    std::vector<KeyStroke> strokes;
    for (size_t i = 0; i < utf8.size();) {
      const char32_t cp = next_code_point(utf8, i);
      const KeySym sym = text_keysym(cp);
      if (sym == NoSymbol) {
        char text[32];
        std::snprintf(text, sizeof text, "type text: cannot type U+%04X", unsigned(cp));
        return fail(text);
      }
      auto press = key_for(sym);
      if (!press) return fail(std::move(press.error()));
      strokes.push_back(*press);
    }
    if (int err = c_->caught(); err != 0) return fail(Connection::failure("type text", err));
    const KeyCode shift = x_.XKeysymToKeycode(d(), XK_Shift_L);
    for (const KeyStroke& press : strokes) {
      const bool with_shift = press.shift && shift != 0;
      if (with_shift) x_.XTestFakeKeyEvent(d(), shift, True, CurrentTime);
      x_.XTestFakeKeyEvent(d(), press.code, True, CurrentTime);
      x_.XTestFakeKeyEvent(d(), press.code, False, CurrentTime);
      if (with_shift) x_.XTestFakeKeyEvent(d(), shift, False, CurrentTime);
      x_.XFlush(d());
      // Nothing more may be sent once the server is gone: Xlib would write
      // past the end of its buffer.
      if (c_->is_lost()) return fail(Connection::failure("type text", Connection::kLost));
    }
    return sync("type text");
  }

  Result<void> scroll_lines(ScrollAxis axis, int32_t lines) override {
    if (auto gone = lost("scroll"); !gone) return gone;
    // Wheel buttons: 4 up, 5 down, 6 left, 7 right; one click per line.
    const unsigned button =
        axis == ScrollAxis::vertical ? (lines > 0 ? 5 : 4) : (lines > 0 ? 7 : 6);
    const int64_t clicks = lines > 0 ? int64_t{lines} : -int64_t{lines};
    for (int64_t i = 0; i < clicks; ++i) {
      x_.XTestFakeButtonEvent(d(), button, True, CurrentTime);
      x_.XTestFakeButtonEvent(d(), button, False, CurrentTime);
      if (i % 64 == 63) {
        x_.XFlush(d());
        if (c_->is_lost()) return fail(Connection::failure("scroll", Connection::kLost));
      }
    }
    return sync("scroll");
  }

 private:
  Display* d() const { return c_->display(); }

  static unsigned button_number(MouseButton b) {
    switch (b) {
      case MouseButton::left:
        return 1;
      case MouseButton::middle:
        return 2;
      case MouseButton::right:
        return 3;
    }
    return 1;
  }

  // Fails once the server is found gone: nothing may be sent over the
  // connection after that.
  Result<void> lost(const char* step) const {
    if (c_->is_lost()) return fail(Connection::failure(step, Connection::kLost));
    return {};
  }

  Result<void> sync(const char* step) {
    const int err = c_->caught();
    if (err != 0) return fail(Connection::failure(step, err));
    return {};
  }

  Result<void> send_key(Key key, bool down) {
    if (auto gone = lost(down ? "press key" : "release key"); !gone) return gone;
    KeySym sym = NoSymbol;
    if (key.kind == Key::Kind::named) {
      sym = named_keysym(key.named);
    } else if (key.character >= 0x20 && key.character < 0x7f) {
      sym = static_cast<unsigned char>(key.character);
    }
    if (sym == NoSymbol) return fail("press key: no key for this character");
    auto press = key_for(sym);
    if (!press) return fail(std::move(press.error()));
    x_.XTestFakeKeyEvent(d(), press->code, down ? True : False, CurrentTime);
    return sync(down ? "press key" : "release key");
  }

  // The key that produces `sym`, from an unshifted level if any key has it
  // there; otherwise a spare keycode bound to it.
  Result<KeyStroke> key_for(KeySym sym) {
    SpareKeys& spare = SpareKeys::instance();
    std::lock_guard lock(spare.mutex());
    if (!mapping_loaded_ || mapping_generation_ != spare.generation()) load_mapping();
    std::optional<KeyStroke> found;
    for (int code = min_code_; code <= max_code_ && !(found && !found->shift); ++code) {
      const KeySym* syms = &mapping_[static_cast<size_t>(code - min_code_) * per_code_];
      if (syms[0] == sym) {
        found = KeyStroke{static_cast<KeyCode>(code), false};
      } else if (per_code_ > 1 && syms[1] == sym && !found) {
        found = KeyStroke{static_cast<KeyCode>(code), true};
      }
    }
    if (!found) return bind_spare(spare, sym);
    if (!holds(found->code) && spare.hold_if_ours(*c_, found->code)) {
      spare_held_.push_back(found->code);
    }
    return *found;
  }

  bool holds(KeyCode code) const {
    return std::find(spare_held_.begin(), spare_held_.end(), code) != spare_held_.end();
  }

  Result<KeyStroke> bind_spare(SpareKeys& spare, KeySym sym) {
    for (int code = max_code_; code >= min_code_; --code) {
      KeySym* syms = &mapping_[static_cast<size_t>(code - min_code_) * per_code_];
      bool unused = true;
      for (int k = 0; k < per_code_; ++k) unused = unused && syms[k] == NoSymbol;
      if (!unused) continue;
      KeySym both[2] = {sym, sym};  // the same with or without shift
      c_->trap();
      x_.XChangeKeyboardMapping(d(), code, 2, both, 1);
      if (int err = c_->caught(); err != 0) {
        return fail(Connection::failure("bind a spare key", err));
      }
      syms[0] = sym;
      if (per_code_ > 1) syms[1] = sym;
      spare.bound(*c_, static_cast<KeyCode>(code));
      mapping_generation_ = spare.generation();  // the copy includes this binding
      spare_held_.push_back(static_cast<KeyCode>(code));
      return KeyStroke{static_cast<KeyCode>(code), false};
    }
    return fail("type text: no spare key to bind a character to");
  }

  void load_mapping() {
    mapping_loaded_ = true;
    mapping_generation_ = SpareKeys::instance().generation();
    x_.XDisplayKeycodes(d(), &min_code_, &max_code_);
    KeySym* syms = x_.XGetKeyboardMapping(d(), static_cast<KeyCode>(min_code_),
                                          max_code_ - min_code_ + 1, &per_code_);
    if (syms == nullptr || per_code_ <= 0) {
      per_code_ = 1;
      mapping_.assign(static_cast<size_t>(max_code_ - min_code_ + 1), NoSymbol);
    } else {
      mapping_.assign(syms, syms + static_cast<size_t>(max_code_ - min_code_ + 1) * per_code_);
    }
    if (syms != nullptr) x_.XFree(syms);
  }

  std::shared_ptr<Connection> c_;
  const x11::Lib& x_;
  bool mapping_loaded_ = false;
  int min_code_ = 8, max_code_ = 255, per_code_ = 1;
  uint64_t mapping_generation_ = 0;
  std::vector<KeySym> mapping_;      // a copy of the server's, with our bindings
  std::vector<KeyCode> spare_held_;  // spare keys this backend uses, to let go of
};

}  // namespace

Result<std::unique_ptr<InputBackend>> make_x11_input(std::shared_ptr<x11::Connection> c) {
  int event_base, error_base, major, minor;
  if (!c->x().XTestQueryExtension(c->display(), &event_base, &error_base, &major, &minor)) {
    return fail("the X server has no XTEST extension");
  }
  return std::unique_ptr<InputBackend>(std::make_unique<X11Input>(std::move(c)));
}

}  // namespace tovra
