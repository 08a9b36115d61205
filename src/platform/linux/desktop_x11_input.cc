// Synthetic input through XTest. Keys are found by keysym in the server's
// keyboard mapping; a keysym that no key produces (a character outside the
// layout, or a named key the layout lacks) is bound for the moment to a
// spare keycode, one with no keysyms at all, rebound to other characters
// as a long text needs, and given back shortly after the last action that
// used it (SpareKeys).

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

using Clock = std::chrono::steady_clock;

// The pause before the second and later presses of a multiple click.
constexpr std::chrono::milliseconds kRepeatClickGap{20};

// How long after a press of a spare key reached the server its key may be
// bound to another character. An application looks a key up in its copy of
// the mapping, and fetches a changed mapping only when it translates the
// next key after the change, which may be long after the change was made:
// a press still waiting in its queue when the key is rebound would then be
// read with the new binding and type the wrong character. So this is how
// far behind its input an application may fall and still be typed into
// correctly. It also paces the mapping changes: a window manager may grab
// all its key bindings again on each (openbox spends about 0.1 s), and
// one that falls behind holds the clicks meant to focus a window.
// Measured on a loaded machine (load 6 on 2 cores), 1,000 distinct
// characters into a GTK text view and into xterm: 150 ms mistyped in most
// runs and 300-400 ms in some; none at 500 ms. 19 spare keys (Xvfb) then
// type about 38 characters outside the layout a second.
constexpr std::chrono::milliseconds kRebindAfter{500};

// How long a spare key stays bound after the last action using it ended.
constexpr std::chrono::milliseconds kUnbindGrace{2000};

// Sets each key of `keys` to type its keysym, the same with or without
// shift; NoSymbol leaves the key with none. Where the server has XKB this
// is one request for them all, so that clients see one mapping change
// rather than one a key: a window manager may grab all its key bindings
// again on each, and fall seconds behind during a long text. The keys in
// between are sent back as they are. Without XKB, one request a key. Call
// between trap() and caught().
void set_keys(Connection& c, const std::vector<std::pair<KeyCode, KeySym>>& keys) {
  const x11::Lib& x = c.x();
  if (keys.empty()) return;
  if (XkbDescPtr xkb = x.XkbGetMap(c.display(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
    int lo = xkb->max_key_code, hi = xkb->min_key_code;
    // The copy holds only the parts asked for, but XkbChangeTypesOfKey
    // assumes the server's part is there too: libX11 1.8.12 (Debian 13)
    // clears a key's actions when it takes the key's groups away, through
    // xkb->server, which would be null. So an empty table of actions, for
    // this copy only: XkbChangeMap sends the key syms alone.
    bool ok = xkb->map != nullptr && x.XkbAllocServerMap(xkb, XkbKeyActionsMask, 0) == Success;
    for (const auto& [code, sym] : keys) {
      if (!ok || code < xkb->min_key_code || code > xkb->max_key_code) {
        ok = false;
        break;
      }
      int types[XkbNumKbdGroups] = {XkbOneLevelIndex};
      const int groups = sym == NoSymbol ? 0 : 1;
      ok = x.XkbChangeTypesOfKey(xkb, code, groups, XkbGroup1Mask, types, nullptr) == Success;
      if (ok && groups > 0) {
        KeySym* syms = x.XkbResizeKeySyms(xkb, code, 1);
        ok = syms != nullptr;
        if (ok) syms[0] = sym;
      }
      lo = std::min<int>(lo, code);
      hi = std::max<int>(hi, code);
    }
    if (ok) {
      XkbMapChangesRec changes{};
      changes.changed = XkbKeySymsMask;
      changes.first_key_sym = static_cast<KeyCode>(lo);
      changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
      ok = x.XkbChangeMap(c.display(), xkb, &changes);
    }
    x.XkbFreeKeyboard(xkb, 0, True);
    if (ok) return;
  }
  for (const auto& [code, sym] : keys) {
    KeySym both[2] = {sym, sym};
    x.XChangeKeyboardMapping(c.display(), code, 2, both, 1);
  }
}

// The spare keycodes (keys with no keysyms at all) this process has bound.
// The keyboard mapping is the server's, not a connection's, so they are
// shared by every input backend: a key bound to a character by one action
// is used for that character by the next. A key is bound to another
// character only kRebindAfter after its last press, and never while it is
// held down; once no live backend was the last to use it, it is given back
// (unbound) kUnbindGrace after its last press, on a short-lived thread, so
// no answer waits for it.
//
// Whoever reads the mapping to choose keys holds `mutex` from the reading
// until its presses have reached the server, and rereads the mapping when
// the generation has changed since its copy: two backends never bind one
// key at once, and the registry and the server agree.
class SpareKeys {
 public:
  struct Key {
    KeySym sym = NoSymbol;
    int held = 0;                     // presses not yet released (key_down)
    Clock::time_point used{};         // when its last press reached the server
    const void* user = nullptr;       // the live backend that used it last
    std::shared_ptr<Connection> via;  // once that one is gone: to unbind it over
  };

  static SpareKeys& instance() {
    // Never destroyed: the giver-back may outlive static destruction. Once
    // the process exits it touches no connection again (Xlib's extensions
    // are torn down then, and closing a display would crash).
    static auto* keys = [] {
      auto* k = new SpareKeys;
      std::atexit([] {
        std::lock_guard lock(instance().mutex_);
        instance().exiting_ = true;
      });
      return k;
    }();
    return *keys;
  }

  std::mutex& mutex() { return mutex_; }
  // Changes with every binding and unbinding. Under mutex().
  uint64_t generation() const { return generation_; }
  void changed() { ++generation_; }

  // The key `code` of `c`'s server if this process bound it, else null.
  // Under mutex().
  Key* find(const Connection& c, KeyCode code) {
    auto it = keys_.find({c.name(), code});
    return it == keys_.end() ? nullptr : &it->second;
  }
  Key& add(const Connection& c, KeyCode code) { return keys_[{c.name(), code}] = Key{}; }
  void erase(const Connection& c, KeyCode code) { keys_.erase({c.name(), code}); }

  // Calls f(code, key) for each key of `c`'s server. Under mutex().
  template <class F>
  void each(const Connection& c, F f) {
    for (auto it = keys_.lower_bound({c.name(), 0}); it != keys_.end() && it->first.first == c.name();
         ++it) {
      f(it->first.second, it->second);
    }
  }

  // `user`, an input backend over `c`, is done: the keys it used last are
  // given back over `c` later. A lost connection is not handed on: its
  // server has no mapping left to restore, and Xlib would block any other
  // thread that touched it. Under mutex().
  void let_go(const std::shared_ptr<Connection>& c, const void* user) {
    bool any = false;
    for (auto it = keys_.begin(); it != keys_.end();) {
      Key& k = it->second;
      if (k.user != user) {
        ++it;
        continue;
      }
      if (c->is_lost()) {
        it = keys_.erase(it);
        continue;
      }
      k.user = nullptr;
      k.via = c;
      any = true;
      ++it;
    }
    if (!any) return;
    if (giver_running_) {
      cv_.notify_all();
      return;
    }
    try {
      std::thread([this] { give_back(); }).detach();
      giver_running_ = true;
    } catch (const std::system_error&) {
      // No thread to spare: they stay bound, and are reused or given back
      // after a later action.
    }
  }

 private:
  void give_back() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (exiting_) return;  // the keys and their connections stay as they are
      const auto next = unbind_due(Clock::now());
      if (!next) break;
      cv_.wait_until(lock, *next);
    }
    giver_running_ = false;
  }

  // Unbinds the keys due by `now`; returns when the next one is due.
  std::optional<Clock::time_point> unbind_due(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    std::map<std::shared_ptr<Connection>, std::vector<std::pair<KeyCode, KeySym>>> due;
    for (auto& [key, k] : keys_) {
      if (k.user != nullptr || k.held > 0 || !k.via) continue;  // a live backend's
      const auto at = k.used + kUnbindGrace;
      if (at <= now) {
        due[k.via].emplace_back(key.second, NoSymbol);
      } else {
        next = next ? std::min(*next, at) : at;
      }
    }
    for (auto& entry : due) {
      // Named, not bound: lambdas below refer to them.
      const auto& via = entry.first;
      auto& keys = entry.second;
      via->trap();
      if (!via->is_lost()) set_keys(*via, keys);
      via->caught();
      ++generation_;
      // A server that is gone has no mapping to restore: every key bound
      // over it goes, and the connection is closed here, by the thread
      // that found it lost.
      std::erase_if(keys_, [&](const auto& e) {
        return e.second.via == via &&
               (via->is_lost() || std::any_of(keys.begin(), keys.end(), [&](const auto& d) {
                  return d.first == e.first.second;
                }));
      });
    }
    return next;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, KeyCode>, Key> keys_;  // by display name and keycode
  uint64_t generation_ = 0;
  bool giver_running_ = false;
  bool exiting_ = false;  // the process is exiting; under mutex_
};

class X11Input final : public InputBackend {
 public:
  explicit X11Input(std::shared_ptr<Connection> c) : c_(std::move(c)), x_(c_->x()) {}

  ~X11Input() override {
    SpareKeys& spare = SpareKeys::instance();
    std::lock_guard lock(spare.mutex());
    const auto now = Clock::now();
    for (KeyCode code : held_) {
      if (auto* k = spare.find(*c_, code); k != nullptr && k->held > 0) {
        --k->held;
        k->used = now;
      }
    }
    spare.let_go(c_, this);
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
    elsewhere_ = !on_screen;
    if (!on_screen) return kPointerElsewhere;
    return GlobalPoint{rx, ry};
  }

  Result<void> move_pointer(GlobalPoint target, int32_t, int32_t) override {
    if (auto gone = lost("move pointer"); !gone) return gone;
    // From another screen of the server only a warp brings the pointer
    // back: the server moves XTest's motion within the pointer's current
    // screen whatever screen it names.
    if (elsewhere_) {
      x_.XWarpPointer(d(), None, c_->root(), 0, 0, 0, 0, target.x, target.y);
      elsewhere_ = false;
    }
    // Absolute: XTest's relative motion goes through pointer acceleration.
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

  // Types in batches. A batch is as much of the text as the keys that are
  // free now can type: layout keys, spare keys already bound to its
  // characters, and spare keys that may be rebound (kRebindAfter). Every
  // spare key of a batch is bound before the first is pressed, so a client
  // sees the batch's whole mapping before it looks any of them up.
  Result<Typed> type_text(std::string_view utf8) override {
    if (auto gone = lost("type text"); !gone) return fail(std::move(gone.error()));
    // Every character is checked before any is typed.
    std::vector<std::pair<KeySym, size_t>> syms;  // and the offset after it
    for (size_t i = 0; i < utf8.size();) {
      const char32_t cp = next_code_point(utf8, i);
      const KeySym sym = text_keysym(cp);
      if (sym == NoSymbol) {
        char text[32];
        std::snprintf(text, sizeof text, "type text: cannot type U+%04X", unsigned(cp));
        return fail(text);
      }
      syms.emplace_back(sym, i);
    }
    if (syms.empty()) return Typed{};

    SpareKeys& spare = SpareKeys::instance();
    std::lock_guard lock(spare.mutex());
    // Read afresh for every batch: a long text takes seconds, and another
    // client may change the mapping meanwhile.
    mapping_loaded_ = false;
    refresh_mapping(spare);
    const auto now = Clock::now();
    std::vector<KeyStroke> strokes;
    std::vector<KeyCode> bind, used;  // spare keys to bind, and all the batch presses
    size_t typed = 0;
    for (const auto& [sym, end] : syms) {
      std::optional<KeyStroke> press = find_key(sym);
      if (!press) {
        auto code = free_spare(spare, now, used);
        if (!code) return fail(std::move(code.error()));
        if (!*code) break;  // the rest waits for a key
        assign(spare, **code, sym, now);
        bind.push_back(**code);
        press = KeyStroke{**code, false};
      }
      if (spare.find(*c_, press->code) != nullptr &&
          std::find(used.begin(), used.end(), press->code) == used.end()) {
        used.push_back(press->code);
      }
      strokes.push_back(*press);
      typed = end;
    }
    if (strokes.empty()) return Typed{0, resume_after(spare, now)};

    if (auto bound = bind_keys(spare, bind); !bound) return fail(std::move(bound.error()));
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
    if (auto sent = sync("type text"); !sent) return fail(std::move(sent.error()));
    const auto sent = Clock::now();
    for (KeyCode code : used) {
      SpareKeys::Key* k = spare.find(*c_, code);
      k->used = sent;
      k->user = this;
      k->via.reset();
    }
    if (typed == utf8.size()) return Typed{typed};
    return Typed{typed, resume_after(spare, sent)};
  }

  Result<Scrolled> scroll_lines(ScrollAxis axis, int32_t lines) override {
    if (auto gone = lost("scroll"); !gone) return fail(std::move(gone.error()));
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
    if (auto r = sync("scroll"); !r) return fail(std::move(r.error()));
    return Scrolled{lines};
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
    const char* step = down ? "press key" : "release key";
    if (auto gone = lost(step); !gone) return gone;
    KeySym sym = NoSymbol;
    if (key.kind == Key::Kind::named) {
      sym = named_keysym(key.named);
    } else if (key.character >= 0x20 && key.character < 0x7f) {
      sym = static_cast<unsigned char>(key.character);
    }
    if (sym == NoSymbol) return fail("press key: no key for this character");
    SpareKeys& spare = SpareKeys::instance();
    std::unique_lock lock(spare.mutex());
    std::optional<KeyStroke> press;
    // A key the layout lacks waits for a spare key as typing does; that
    // is at most kRebindAfter, unless other actions hold them all down.
    for (int tries = 0; !press; ++tries) {
      refresh_mapping(spare);
      press = find_key(sym);
      if (press) break;
      const auto now = Clock::now();
      auto code = free_spare(spare, now, {});
      if (!code) return fail(std::move(code.error()));
      if (*code) {
        assign(spare, **code, sym, now);
        if (auto bound = bind_keys(spare, {**code}); !bound) return bound;
        press = KeyStroke{**code, false};
        break;
      }
      if (tries == 10) return fail(std::string(step) + ": every spare key is held down");
      const auto wait = resume_after(spare, now);
      lock.unlock();
      std::this_thread::sleep_for(wait);
      lock.lock();
    }
    x_.XTestFakeKeyEvent(d(), press->code, down ? True : False, CurrentTime);
    auto sent = sync(step);
    if (SpareKeys::Key* k = spare.find(*c_, press->code)) {
      auto mine = std::find(held_.begin(), held_.end(), press->code);
      if (down && sent) {
        ++k->held;
        held_.push_back(press->code);
      } else if (!down && mine != held_.end()) {
        --k->held;
        held_.erase(mine);
      }
      k->used = Clock::now();
      k->user = this;
      k->via.reset();
    }
    return sent;
  }

  // Rereads the server's mapping if this process changed it since the copy
  // was made (or none was), and forgets the spare keys someone else has
  // bound since.
  void refresh_mapping(SpareKeys& spare) {
    if (mapping_loaded_ && mapping_generation_ == spare.generation()) return;
    mapping_loaded_ = true;
    mapping_generation_ = spare.generation();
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
    std::vector<KeyCode> gone;
    spare.each(*c_, [&](KeyCode code, SpareKeys::Key& k) {
      if (!in_range(code) || syms_of(code)[0] != k.sym) gone.push_back(code);
    });
    for (KeyCode code : gone) spare.erase(*c_, code);
  }

  bool in_range(int code) const { return code >= min_code_ && code <= max_code_; }
  KeySym* syms_of(int code) {
    return &mapping_[static_cast<size_t>(code - min_code_) * per_code_];
  }
  bool unused(int code) {
    const KeySym* syms = syms_of(code);
    return std::all_of(syms, syms + per_code_, [](KeySym s) { return s == NoSymbol; });
  }

  // The key that produces `sym` in the copy of the mapping, from an
  // unshifted level if any key has it there.
  std::optional<KeyStroke> find_key(KeySym sym) {
    std::optional<KeyStroke> found;
    for (int code = min_code_; code <= max_code_; ++code) {
      const KeySym* syms = syms_of(code);
      if (syms[0] == sym) return KeyStroke{static_cast<KeyCode>(code), false};
      if (per_code_ > 1 && syms[1] == sym && !found) {
        found = KeyStroke{static_cast<KeyCode>(code), true};
      }
    }
    return found;
  }

  // A spare key that may be bound to another character now, not one of
  // `taken`: one never bound first, else the one of ours pressed longest
  // ago. Nothing when each must wait; a failure when the server has none.
  Result<std::optional<KeyCode>> free_spare(SpareKeys& spare, Clock::time_point now,
                                            const std::vector<KeyCode>& taken) {
    std::optional<KeyCode> best;
    Clock::time_point best_used = Clock::time_point::max();
    bool any = false;
    for (int code = max_code_; code >= min_code_; --code) {
      SpareKeys::Key* k = spare.find(*c_, static_cast<KeyCode>(code));
      if (k == nullptr && !unused(code)) continue;
      any = true;
      if (std::find(taken.begin(), taken.end(), code) != taken.end()) continue;
      const Clock::time_point used = k == nullptr ? Clock::time_point::min() : k->used;
      if (k != nullptr && (k->held > 0 || used + kRebindAfter > now)) continue;
      if (used < best_used) {
        best = static_cast<KeyCode>(code);
        best_used = used;
      }
    }
    if (!any) return fail("type text: the X server has no spare key to bind a character to");
    return best;
  }

  // How long until one of our spare keys may be rebound, from `now`.
  std::chrono::milliseconds resume_after(SpareKeys& spare, Clock::time_point now) {
    Clock::time_point first = now + kRebindAfter;
    spare.each(*c_, [&](KeyCode, SpareKeys::Key& k) {
      if (k.held == 0) first = std::min(first, k.used + kRebindAfter);
    });
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(first - now),
                    std::chrono::milliseconds(1));
  }

  // Records `code` as bound to `sym`, in the copy and among ours, used by
  // this backend; the server learns it in bind_keys.
  void assign(SpareKeys& spare, KeyCode code, KeySym sym, Clock::time_point now) {
    KeySym* syms = syms_of(code);
    std::fill(syms, syms + per_code_, NoSymbol);
    syms[0] = sym;
    if (per_code_ > 1) syms[1] = sym;
    SpareKeys::Key& k = spare.add(*c_, code);
    k.sym = sym;
    k.used = now;
    k.user = this;
  }

  // Binds each of `codes` to the keysym assign() gave it, and waits until
  // the server has done it.
  Result<void> bind_keys(SpareKeys& spare, const std::vector<KeyCode>& codes) {
    if (codes.empty()) return {};
    std::vector<std::pair<KeyCode, KeySym>> keys;
    for (KeyCode code : codes) keys.emplace_back(code, syms_of(code)[0]);
    c_->trap();
    if (!c_->is_lost()) set_keys(*c_, keys);
    const int err = c_->caught();
    spare.changed();
    mapping_generation_ = spare.generation();  // the copy includes these
    if (err != 0) {
      // What the server holds is unknown: read it again next time.
      for (KeyCode code : codes) spare.erase(*c_, code);
      mapping_loaded_ = false;
      return fail(Connection::failure("bind a spare key", err));
    }
    return {};
  }

  std::shared_ptr<Connection> c_;
  const x11::Lib& x_;
  bool mapping_loaded_ = false;
  int min_code_ = 8, max_code_ = 255, per_code_ = 1;
  uint64_t mapping_generation_ = 0;
  std::vector<KeySym> mapping_;  // a copy of the server's, with our bindings
  std::vector<KeyCode> held_;    // spare keys this backend holds down
  bool elsewhere_ = false;       // the pointer was last read on another screen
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
