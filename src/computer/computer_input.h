#pragma once

// The input steps of computer actions, above the platform's InputBackend:
// pointer moves to mapped points, clicks with click counts, the drag, key
// chords and key names. Synchronous and blocking (the drag sleeps): call
// from the action's worker thread. Each returns the first failure's text;
// input already posted is not undone.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/protocol.h"
#include "computer/computer_display.h"
#include "platform/desktop.h"

namespace tovra {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The backend of one action, remembering the keys it holds down. Releasing
// (release_held_keys or destruction) lets go of them, last pressed first,
// so no chord that failed halfway leaves a modifier down.
class TrackedInput {
 public:
  explicit TrackedInput(InputBackend& backend) : backend_(backend) {}
  TrackedInput(const TrackedInput&) = delete;
  TrackedInput& operator=(const TrackedInput&) = delete;
  ~TrackedInput() { release_held_keys(); }

  InputBackend& backend() { return backend_; }
  Result<void> key_down(Key key);
  Result<void> key_up(Key key);
  void release_held_keys();

 private:
  InputBackend& backend_;
  std::vector<Key> held_;
};

// A key name (trimmed, ASCII letters lower-cased): one ASCII byte is that
// character's key, otherwise one of the names of the key table; anything
// else fails with "unsupported key: {}".
Result<Key> parse_key(std::string_view name);

// Moves the pointer to `target` by one movement from where it is; nothing
// when it is there already.
Result<void> move_mouse_to_global(InputBackend& input, GlobalPoint target);

// With a coordinate, maps it and moves there; without, nothing.
Result<void> move_if_present(InputBackend& input, const std::optional<ScreenshotPoint>& point,
                             const DisplayTarget& target);

// Moves to the coordinate if any, then clicks `button` `count` times (1 to
// 3) with rising click counts and no pause.
Result<void> click_button(InputBackend& input, const std::optional<ScreenshotPoint>& point,
                          const DisplayTarget& target, MouseButton button, int count);

// Clicks `button` `count` times where the pointer is.
Result<void> click_here(InputBackend& input, MouseButton button, int count);

// The way of a left-button drag from "coordinate" to "coordinate2": the
// start, then `steps` points evenly along the line, the last being the end.
// Both are mapped first, so a point outside the screenshot fails the drag
// before any input.
Result<std::vector<GlobalPoint>> plan_drag(const ComputerActionPayload& payload,
                                           const DisplayTarget& target, int steps);

// "cmd+shift+t" as its keys, every part parsed: "key is required for key
// action" without any, "unsupported key: {}" for the first that is not a
// key.
Result<std::vector<Key>> parse_chord(const std::optional<std::string>& keys);

// Presses the leading keys in order, clicks the last, then releases the
// leading keys in reverse order.
Result<void> press_chord(TrackedInput& input, const std::vector<Key>& chord);

// parse_chord, then press_chord: nothing is pressed unless every part is a
// key.
Result<void> press_key_sequence(TrackedInput& input, const std::optional<std::string>& keys);

// The lines a scroll has still to go on each axis.
struct ScrollLeft {
  std::int32_t x = 0, y = 0;
  bool done() const { return x == 0 && y == 0; }
};

// Scrolls what the backend takes now of `left`, horizontal lines first,
// then vertical; zero sends nothing. Lowers `left` by what was scrolled.
// When some is left, the pause the backend asks for before the rest
// (at least 1 ms when it took nothing).
Result<std::chrono::milliseconds> scroll_some(InputBackend& input, ScrollLeft& left);

}  // namespace tovra
