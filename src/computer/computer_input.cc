#include "computer/computer_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "computer/desktop_context_text.h"

namespace tovra {

Result<void> TrackedInput::key_down(Key key) {
  auto r = backend_.key_down(key);
  if (r) held_.push_back(key);
  return r;
}

Result<void> TrackedInput::key_up(Key key) {
  auto r = backend_.key_up(key);
  if (r) {
    auto it = std::find(held_.rbegin(), held_.rend(), key);
    if (it != held_.rend()) held_.erase(std::next(it).base());
  }
  return r;
}

void TrackedInput::release_held_keys() {
  while (!held_.empty()) {
    (void)backend_.key_up(held_.back());
    held_.pop_back();
  }
}

namespace {

struct KeyName {
  std::string_view name;
  NamedKey key;
};

constexpr std::array kKeyNames = {
    KeyName{"enter", NamedKey::return_key},
    KeyName{"return", NamedKey::return_key},
    KeyName{"tab", NamedKey::tab},
    KeyName{"space", NamedKey::space},
    KeyName{"backspace", NamedKey::backspace},
    KeyName{"delete", NamedKey::forward_delete},
    KeyName{"esc", NamedKey::escape},
    KeyName{"escape", NamedKey::escape},
    KeyName{"up", NamedKey::up_arrow},
    KeyName{"uparrow", NamedKey::up_arrow},
    KeyName{"down", NamedKey::down_arrow},
    KeyName{"downarrow", NamedKey::down_arrow},
    KeyName{"left", NamedKey::left_arrow},
    KeyName{"leftarrow", NamedKey::left_arrow},
    KeyName{"right", NamedKey::right_arrow},
    KeyName{"rightarrow", NamedKey::right_arrow},
    KeyName{"home", NamedKey::home},
    KeyName{"end", NamedKey::end},
    KeyName{"pageup", NamedKey::page_up},
    KeyName{"pagedown", NamedKey::page_down},
    KeyName{"capslock", NamedKey::caps_lock},
    KeyName{"shift", NamedKey::shift},
    KeyName{"ctrl", NamedKey::control},
    KeyName{"control", NamedKey::control},
    KeyName{"alt", NamedKey::option},
    KeyName{"option", NamedKey::option},
    KeyName{"cmd", NamedKey::command},
    KeyName{"command", NamedKey::command},
    KeyName{"meta", NamedKey::command},
    KeyName{"super", NamedKey::command},
    KeyName{"f1", NamedKey::f1},
    KeyName{"f2", NamedKey::f2},
    KeyName{"f3", NamedKey::f3},
    KeyName{"f4", NamedKey::f4},
    KeyName{"f5", NamedKey::f5},
    KeyName{"f6", NamedKey::f6},
    KeyName{"f7", NamedKey::f7},
    KeyName{"f8", NamedKey::f8},
    KeyName{"f9", NamedKey::f9},
    KeyName{"f10", NamedKey::f10},
    KeyName{"f11", NamedKey::f11},
    KeyName{"f12", NamedKey::f12},
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<Key> parse_key(std::string_view name) {
  std::string_view trimmed = trim_space(name);
  std::string lower = ascii_lower(trimmed);
  if (lower.size() == 1) return Key::of(lower[0]);
  for (const auto& k : kKeyNames) {
    if (k.name == lower) return Key::of(k.key);
  }
  return fail(fmt::format("unsupported key: {}", trimmed));
}

Result<void> move_mouse_to_global(InputBackend& input, GlobalPoint target) {
  auto now = input.pointer_position();
  if (!now) return fail(std::move(now.error()));
  if (*now == target) return {};
  auto delta = [](std::int32_t to, std::int32_t from) {
    std::int64_t d = std::int64_t{to} - from;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(d, INT32_MIN, INT32_MAX));
  };
  return input.move_pointer(target, delta(target.x, now->x), delta(target.y, now->y));
}

Result<void> move_if_present(InputBackend& input, const std::optional<ScreenshotPoint>& point,
                             const DisplayTarget& target) {
  if (!point) return {};
  auto global = scaled_point_to_global(point, target);
  if (!global) return fail(std::move(global.error()));
  return move_mouse_to_global(input, *global);
}

Result<void> click_here(InputBackend& input, MouseButton button, int count) {
  for (int i = 1; i <= count; ++i) {
    if (auto r = input.button_down(button, i); !r) return r;
    if (auto r = input.button_up(button, i); !r) return r;
  }
  return {};
}

Result<void> click_button(InputBackend& input, const std::optional<ScreenshotPoint>& point,
                          const DisplayTarget& target, MouseButton button, int count) {
  if (auto r = move_if_present(input, point, target); !r) return r;
  return click_here(input, button, count);
}

Result<std::vector<GlobalPoint>> plan_drag(const ComputerActionPayload& payload,
                                           const DisplayTarget& target, int steps) {
  auto start = scaled_point_to_global(payload.coordinate, target);
  if (!start) return fail(std::move(start.error()));
  auto end = scaled_point_to_global(payload.coordinate2, target);
  if (!end) return fail(std::move(end.error()));
  std::vector<GlobalPoint> path{*start};
  for (int k = 1; k <= steps; ++k) {
    auto step = [&](std::int32_t from, std::int32_t to) {
      return static_cast<std::int32_t>(
          round_half_away(from + (static_cast<double>(to) - from) * k / steps));
    };
    path.push_back({step(start->x, end->x), step(start->y, end->y)});
  }
  return path;
}

Result<std::vector<Key>> parse_chord(const std::optional<std::string>& keys) {
  constexpr std::string_view kMissing = "key is required for key action";
  if (!keys) return fail(std::string(kMissing));
  std::string_view rest = trim_space(*keys);
  std::vector<Key> chord;
  while (true) {
    auto plus = rest.find('+');
    std::string_view part = trim_space(rest.substr(0, plus));
    if (!part.empty()) {
      auto key = parse_key(part);
      if (!key) return fail(std::move(key.error()));
      chord.push_back(*key);
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (chord.empty()) return fail(std::string(kMissing));
  return chord;
}

Result<void> press_chord(TrackedInput& input, const std::vector<Key>& chord) {
  if (chord.empty()) return {};
  for (std::size_t i = 0; i + 1 < chord.size(); ++i) {
    if (auto r = input.key_down(chord[i]); !r) return r;
  }
  if (auto r = input.key_down(chord.back()); !r) return r;
  if (auto r = input.key_up(chord.back()); !r) return r;
  for (std::size_t i = chord.size() - 1; i-- > 0;) {
    if (auto r = input.key_up(chord[i]); !r) return r;
  }
  return {};
}

Result<void> press_key_sequence(TrackedInput& input, const std::optional<std::string>& keys) {
  auto chord = parse_chord(keys);
  if (!chord) return fail(std::move(chord.error()));
  return press_chord(input, *chord);
}

Result<std::chrono::milliseconds> scroll_some(InputBackend& input, ScrollLeft& left) {
  for (auto [axis, lines] :
       {std::pair{ScrollAxis::horizontal, &left.x}, std::pair{ScrollAxis::vertical, &left.y}}) {
    if (*lines == 0) continue;
    auto done = input.scroll_lines(axis, *lines);
    if (!done) return fail(std::move(done.error()));
    // Never more than asked for, nor the other way.
    const std::int32_t went =
        *lines > 0 ? std::clamp(done->lines, 0, *lines) : std::clamp(done->lines, *lines, 0);
    *lines -= went;
    if (*lines != 0) {
      return std::max(done->resume_after, std::chrono::milliseconds(went == 0 ? 1 : 0));
    }
  }
  return std::chrono::milliseconds(0);
}

}  // namespace tovra
