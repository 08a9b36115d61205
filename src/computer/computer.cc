#include "computer/computer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "computer/desktop_context.h"
#include "computer/desktop_context_text.h"

namespace tovra {
namespace {

constexpr std::uint64_t kMaxWaitMs = 10'000;
constexpr std::uint64_t kDefaultWaitMs = 500;

struct Step {
  const ComputerEnv& env;
  const ComputerActionPayload& payload;
  const DisplayTarget& target;
  InputBackend* input;  // null without a backend
  TrackedInput* keys;   // null without a backend
};

using Perform = Result<void> (*)(const Step&);

struct Action {
  std::string_view name;
  bool needs_input;
  int settle_ms;  // -1: none
  Perform perform;
};

Result<void> nothing(const Step&) { return {}; }

Result<void> wait(const Step& s) {
  std::uint64_t ms = std::min(s.payload.duration_ms.value_or(kDefaultWaitMs), kMaxWaitMs);
  s.env.sleep(std::chrono::milliseconds(ms));
  return {};
}

Result<void> mouse_move(const Step& s) {
  auto p = scaled_point_to_global(s.payload.coordinate, s.target);
  if (!p) return fail(std::move(p.error()));
  return move_mouse_to_global(*s.input, *p);
}

template <MouseButton B, int N>
Result<void> click(const Step& s) {
  return click_button(*s.input, s.payload.coordinate, s.target, B, N);
}

Result<void> left_down(const Step& s) {
  if (auto r = move_if_present(*s.input, s.payload.coordinate, s.target); !r) return r;
  return s.input->button_down(MouseButton::left, 1);
}

Result<void> left_up(const Step& s) {
  if (auto r = move_if_present(*s.input, s.payload.coordinate, s.target); !r) return r;
  return s.input->button_up(MouseButton::left, 1);
}

Result<void> drag(const Step& s) { return drag_mouse(*s.input, s.payload, s.target, s.env.sleep); }

Result<void> scroll_step(const Step& s) {
  return scroll(*s.input, s.payload.scroll_x, s.payload.scroll_y);
}

Result<void> key(const Step& s) { return press_key_sequence(*s.keys, s.payload.key); }

Result<void> type(const Step& s) {
  if (!s.payload.text) return fail("text is required for type");
  return s.input->type_text(*s.payload.text);
}

constexpr std::array kActions = {
    Action{"screenshot", false, 0, nothing},
    Action{"wait", false, 0, wait},
    Action{"cursor_position", true, -1, nothing},
    Action{"mouse_move", true, 60, mouse_move},
    Action{"left_click", true, 180, click<MouseButton::left, 1>},
    Action{"right_click", true, 180, click<MouseButton::right, 1>},
    Action{"middle_click", true, 180, click<MouseButton::middle, 1>},
    Action{"double_click", true, 180, click<MouseButton::left, 2>},
    Action{"triple_click", true, 180, click<MouseButton::left, 3>},
    Action{"left_mouse_down", true, 200, left_down},
    Action{"left_mouse_up", true, 200, left_up},
    Action{"drag", true, 200, drag},
    Action{"scroll", true, 120, scroll_step},
    Action{"key", true, 90, key},
    Action{"type", true, 90, type},
};

const Action* find_action(std::string_view name) {
  for (const auto& a : kActions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

std::optional<int> settle_ms(std::string_view action) {
  const Action* a = find_action(action);
  if (!a || a->settle_ms < 0) return std::nullopt;
  return a->settle_ms;
}

Result<ComputerActionResultPayload> perform_action_blocking(const ComputerEnv& env,
                                                            const ComputerActionPayload& payload) {
  std::string name(trim_space(payload.action));
  if (name.empty()) return fail("action is required");

  std::unique_ptr<InputBackend> input;
  if (auto created = env.platform.create_input()) input = std::move(*created);
  // Keys a failed chord left down are let go when this goes out of scope.
  std::optional<TrackedInput> keys;
  if (input) keys.emplace(*input);

  auto screens = list_screens(env.platform);
  if (!screens) return fail(std::move(screens.error()));
  auto target = select_target(*screens, payload.display_id, input.get());
  if (!target) return fail(std::move(target.error()));

  const Action* action = find_action(name);
  if (!action) return fail(fmt::format("unsupported computer action: {}", name));
  if (action->needs_input && !input) return fail("failed to initialize desktop input backend");
  Step step{env, payload, *target, input.get(), keys ? &*keys : nullptr};
  if (auto done = action->perform(step); !done) return fail(std::move(done.error()));
  if (keys) keys->release_held_keys();

  if (action->settle_ms > 0) env.sleep(std::chrono::milliseconds(action->settle_ms));

  ComputerActionResultPayload out;
  out.action = name;
  if (name == "screenshot") {
    auto shot = take_screenshot(env.platform, *target, env.encode);
    if (!shot) return fail(std::move(shot.error()));
    out.screenshot = std::move(*shot);
  }
  if (input) {
    auto cursor = current_cursor_position_in_screenshot(*input, *target);
    if (!cursor) return fail(std::move(cursor.error()));
    out.cursor_position = *cursor;
  }
  out.screen = target->into_screen_payload();
  auto reader = env.platform.accessibility();
  out.desktop_context = capture_desktop_context(*reader, env.sleep);
  return out;
}

}  // namespace tovra
