#include "computer/computer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <tuple>

#include "computer/desktop_context.h"
#include "computer/desktop_context_text.h"

namespace tovra {
namespace {

constexpr std::uint64_t kMaxWaitMs = 10'000;
constexpr std::uint64_t kDefaultWaitMs = 500;
constexpr int kDragSteps = 24;
constexpr std::chrono::milliseconds kDragStepPause{8};

// Checks an action's arguments and plans its steps; see ActionRun::prepare.
struct Planner;
using Plan = Result<void> (*)(Planner&);

struct Action {
  std::string_view name;
  bool needs_input;
  int settle_ms;  // -1: none
  Plan plan;
};

// Splits UTF-8 text after every `count` code points.
std::vector<std::string> split_code_points(std::string_view text, std::size_t count) {
  std::vector<std::string> parts;
  std::size_t start = 0, points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) == 0x80) continue;  // a continuation byte
    if (points == count) {
      parts.emplace_back(text.substr(start, i - start));
      start = i;
      points = 0;
    }
    ++points;
  }
  if (start < text.size()) parts.emplace_back(text.substr(start));
  return parts;
}

}  // namespace

struct ActionRun::Op {
  // A step, or a pause when `perform` is empty.
  std::function<Result<void>(ActionRun&)> perform;
  std::chrono::milliseconds pause{0};
};

namespace {

struct Planner {
  const ComputerActionPayload& payload;
  const DisplayTarget& target;
  std::vector<ActionRun::Op>& plan;

  void step(std::function<Result<void>(ActionRun&)> fn) { plan.push_back({std::move(fn), {}}); }
  void pause(std::chrono::milliseconds d) { plan.push_back({nullptr, d}); }
};

}  // namespace

// The private parts an action's steps reach.
struct ActionAccess {
  static InputBackend& input(ActionRun& r) { return *r.input_; }
  static TrackedInput& keys(ActionRun& r) { return *r.keys_; }
  static bool& drag_button_down(ActionRun& r) { return r.drag_button_down_; }
  // The step being performed runs again after `pause`.
  static void again_after(ActionRun& r, std::chrono::milliseconds pause) {
    r.again_after_ = pause;
  }
};

namespace {

Result<void> nothing(Planner&) { return {}; }

Result<void> wait(Planner& p) {
  p.pause(std::chrono::milliseconds(
      std::min(p.payload.duration_ms.value_or(kDefaultWaitMs), kMaxWaitMs)));
  return {};
}

Result<void> mouse_move(Planner& p) {
  auto to = scaled_point_to_global(p.payload.coordinate, p.target);
  if (!to) return fail(std::move(to.error()));
  p.step([to = *to](ActionRun& r) { return move_mouse_to_global(ActionAccess::input(r), to); });
  return {};
}

// The mapped coordinate, if the payload has one; checked now, moved to in
// the step.
Result<std::optional<GlobalPoint>> optional_point(Planner& p) {
  if (!p.payload.coordinate) return std::optional<GlobalPoint>();
  auto to = scaled_point_to_global(p.payload.coordinate, p.target);
  if (!to) return fail(std::move(to.error()));
  return std::optional<GlobalPoint>(*to);
}

Result<void> move_to(InputBackend& input, const std::optional<GlobalPoint>& to) {
  if (!to) return {};
  return move_mouse_to_global(input, *to);
}

template <MouseButton B, int N>
Result<void> click(Planner& p) {
  auto to = optional_point(p);
  if (!to) return fail(std::move(to.error()));
  p.step([to = *to](ActionRun& r) -> Result<void> {
    InputBackend& input = ActionAccess::input(r);
    if (auto moved = move_to(input, to); !moved) return moved;
    return click_here(input, B, N);
  });
  return {};
}

template <bool Down>
Result<void> left_button(Planner& p) {
  auto to = optional_point(p);
  if (!to) return fail(std::move(to.error()));
  p.step([to = *to](ActionRun& r) -> Result<void> {
    InputBackend& input = ActionAccess::input(r);
    if (auto moved = move_to(input, to); !moved) return moved;
    return Down ? input.button_down(MouseButton::left, 1) : input.button_up(MouseButton::left, 1);
  });
  return {};
}

Result<void> drag(Planner& p) {
  auto path = plan_drag(p.payload, p.target, kDragSteps);
  if (!path) return fail(std::move(path.error()));
  p.step([start = path->front()](ActionRun& r) -> Result<void> {
    InputBackend& input = ActionAccess::input(r);
    if (auto moved = move_mouse_to_global(input, start); !moved) return moved;
    auto down = input.button_down(MouseButton::left, 1);
    if (down) ActionAccess::drag_button_down(r) = true;
    return down;
  });
  for (std::size_t k = 1; k < path->size(); ++k) {
    p.step([to = (*path)[k]](ActionRun& r) {
      // A failed move ends the action; release() lets go of the button.
      return move_mouse_to_global(ActionAccess::input(r), to);
    });
    p.pause(kDragStepPause);
  }
  p.step([](ActionRun& r) {
    ActionAccess::drag_button_down(r) = false;
    return ActionAccess::input(r).button_up(MouseButton::left, 1);
  });
  return {};
}

Result<void> scroll_action(Planner& p) {
  for (const auto& [axis, name, lines] :
       {std::tuple{ScrollAxis::horizontal, "scroll_x", p.payload.scroll_x},
        std::tuple{ScrollAxis::vertical, "scroll_y", p.payload.scroll_y}}) {
    if (lines && (*lines > kMaxScrollLines || *lines < -kMaxScrollLines)) {
      return fail(fmt::format("{} must be between -{} and {} lines", name, kMaxScrollLines,
                              kMaxScrollLines));
    }
  }
  ScrollLeft left{p.payload.scroll_x.value_or(0), p.payload.scroll_y.value_or(0)};
  p.step([left](ActionRun& r) mutable -> Result<void> {
    auto pause = scroll_some(ActionAccess::input(r), left);
    if (!pause) return fail(std::move(pause.error()));
    if (!left.done()) ActionAccess::again_after(r, *pause);
    return {};
  });
  return {};
}

Result<void> key(Planner& p) {
  auto chord = parse_chord(p.payload.key);
  if (!chord) return fail(std::move(chord.error()));
  p.step([chord = std::move(*chord)](ActionRun& r) {
    return press_chord(ActionAccess::keys(r), chord);
  });
  return {};
}

Result<void> type(Planner& p) {
  if (!p.payload.text) return fail("text is required for type");
  auto parts = split_code_points(*p.payload.text, kTypeStepCodePoints);
  if (parts.empty()) parts.emplace_back();  // "" types nothing, and succeeds
  for (auto& part : parts) {
    p.step([part = std::move(part), typed = std::size_t{0}](ActionRun& r) mutable -> Result<void> {
      auto done = ActionAccess::input(r).type_text(std::string_view(part).substr(typed));
      if (!done) return fail(std::move(done.error()));
      typed += std::min(done->bytes, part.size() - typed);
      if (typed < part.size()) {
        // Never at once with nothing typed: that would only spin.
        const auto floor = std::chrono::milliseconds(done->bytes == 0 ? 1 : 0);
        ActionAccess::again_after(r, std::max(done->resume_after, floor));
      }
      return {};
    });
  }
  return {};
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
    Action{"left_mouse_down", true, 200, left_button<true>},
    Action{"left_mouse_up", true, 200, left_button<false>},
    Action{"drag", true, 200, drag},
    Action{"scroll", true, 120, scroll_action},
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

ActionRun::ActionRun(const ComputerEnv& env, ComputerActionPayload payload)
    : env_(env), payload_(std::move(payload)) {}

ActionRun::~ActionRun() { release(); }

Result<std::unique_ptr<ActionRun>> ActionRun::prepare(const ComputerEnv& env,
                                                      const ComputerActionPayload& payload) {
  std::string name(trim_space(payload.action));
  if (name.empty()) return fail("action is required");

  std::unique_ptr<ActionRun> run(new ActionRun(env, payload));
  run->name_ = name;
  if (auto created = env.platform.create_input()) run->input_ = std::move(*created);
  if (run->input_) run->keys_.emplace(*run->input_);

  auto screens = list_screens(env.platform);
  if (!screens) return fail(std::move(screens.error()));
  auto target = select_target(*screens, payload.display_id, run->input_.get());
  if (!target) return fail(std::move(target.error()));
  run->target_ = std::move(*target);

  const Action* action = find_action(name);
  if (!action) return fail(fmt::format("unsupported computer action: {}", name));
  if (action->needs_input && !run->input_) return fail("failed to initialize desktop input backend");
  // The pointer is read at the end; one that cannot be read fails the
  // action now, before it does anything.
  if (run->input_) {
    if (auto p = run->input_->pointer_position(); !p) return fail(std::move(p.error()));
  }
  Planner planner{run->payload_, *run->target_, run->plan_};
  if (auto planned = action->plan(planner); !planned) return fail(std::move(planned.error()));
  if (action->settle_ms > 0) planner.pause(std::chrono::milliseconds(action->settle_ms));
  return run;
}

ActionRun::Next ActionRun::next() const {
  if (at_ >= plan_.size()) return {};
  if (pause_before_again_) return {Next::Kind::pause, *pause_before_again_};
  const Op& op = plan_[at_];
  if (op.perform) return {Next::Kind::step, {}};
  return {Next::Kind::pause, op.pause};
}

Result<void> ActionRun::step() {
  if (at_ >= plan_.size()) return {};
  if (pause_before_again_) {
    pause_before_again_.reset();
    return {};
  }
  Op& op = plan_[at_];
  if (!op.perform) {
    ++at_;
    return {};
  }
  again_after_.reset();
  auto done = op.perform(*this);
  if (!done || !again_after_) {
    ++at_;
  } else if (again_after_->count() > 0) {
    pause_before_again_ = again_after_;
  }
  if (done && keys_) keys_->release_held_keys();
  return done;
}

Result<ComputerActionResultPayload> ActionRun::describe() {
  ComputerActionResultPayload out;
  out.action = name_;
  if (name_ == "screenshot") {
    auto shot = take_screenshot(env_.platform, *target_, env_.encode);
    if (!shot) return fail(std::move(shot.error()));
    out.screenshot = std::move(*shot);
  }
  if (input_) {
    auto cursor = current_cursor_position_in_screenshot(*input_, *target_);
    if (!cursor) return fail(std::move(cursor.error()));
    out.cursor_position = *cursor;
  }
  out.screen = target_->into_screen_payload();
  auto reader = env_.platform.accessibility();
  out.desktop_context = capture_desktop_context(*reader, env_.sleep);
  return out;
}

void ActionRun::release() {
  if (!input_) return;
  if (drag_button_down_) {
    drag_button_down_ = false;
    (void)input_->button_up(MouseButton::left, 1);
  }
  keys_.reset();  // lets go of held keys
  input_.reset();
}

Result<ComputerActionResultPayload> perform_action_blocking(const ComputerEnv& env,
                                                            const ComputerActionPayload& payload) {
  auto run = ActionRun::prepare(env, payload);
  if (!run) return fail(std::move(run.error()));
  for (auto next = (*run)->next(); next.kind != ActionRun::Next::Kind::describe;
       next = (*run)->next()) {
    if (next.kind == ActionRun::Next::Kind::pause) env.sleep(next.pause);
    if (auto done = (*run)->step(); !done) return fail(std::move(done.error()));
  }
  return (*run)->describe();
}

}  // namespace tovra
