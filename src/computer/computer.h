#pragma once

// One computer action from start to end: choose the display, perform the
// action with synthetic input, let the interface settle, and describe what
// the agent needs for its next step (screen, pointer, screenshot, desktop
// context).
//
// An action is a plan of steps, made by ActionRun::prepare, which reads
// everything the action needs (input backend, displays, target, pointer,
// mapped coordinates, parsed keys) before any event is sent: an action
// whose arguments or desktop do not fit fails having done nothing. The
// plan's steps are either blocking calls into the desktop or pauses (a
// wait, the settle time, the 8 ms between the moves of a drag). The runner
// carries them out one by one, the calls on the desktop's own thread with a
// deadline each and the pauses as timers (computer_request.h);
// perform_action_blocking carries them out in place, sleeping the pauses
// (tests, benchmarks).
//
// Threading: prepare, step, describe and release block and must run on the
// thread the desktop is used from; ActionRun is used by one thread at a
// time. Concurrent actions are not serialised against each other: their
// steps interleave.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "computer/computer_display.h"
#include "computer/computer_input.h"
#include "core/error.h"
#include "core/protocol.h"
#include "platform/desktop.h"

namespace tovra {

// What an action works with: the platform (borrowed; it outlives every
// action), how to wait in place (the desktop context's retries, and every
// pause of perform_action_blocking), and how to encode a screenshot.
struct ComputerEnv {
  DesktopPlatform& platform;
  Sleeper sleep;
  ScreenshotEncoder encode;
};

// The most lines one scroll action scrolls on each axis. Each line is one
// wheel click posted to the application under the pointer.
inline constexpr std::int32_t kMaxScrollLines = 10'000;
// Code points typed per step of a type action, so that a long text is
// typed in parts, each with its own deadline, and a lost server ends it at
// the next part.
inline constexpr std::size_t kTypeStepCodePoints = 200;

class ActionRun {
 public:
  // The next thing the plan asks for.
  struct Next {
    enum class Kind { step, pause, describe };
    Kind kind = Kind::describe;
    std::chrono::milliseconds pause{0};  // for Kind::pause
  };

  // Reads everything the action needs and plans it; the failure of any
  // check (name, arguments, display, coordinates, keys, a pointer that
  // cannot be read) is the action's failure, before any input.
  static Result<std::unique_ptr<ActionRun>> prepare(const ComputerEnv& env,
                                                    const ComputerActionPayload& payload);

  ~ActionRun();
  ActionRun(const ActionRun&) = delete;
  ActionRun& operator=(const ActionRun&) = delete;

  // What comes next; after the last step and pause, describe.
  Next next() const;
  // Performs the current step (Kind::step) or passes the current pause
  // (Kind::pause, which the caller has waited for), and moves on. A step
  // may leave part of its work for later (typing that must let the
  // applications catch up): it then comes next again, after a pause.
  Result<void> step();
  // The result: screenshot (screenshot action), screen, pointer, context.
  Result<ComputerActionResultPayload> describe();
  // Lets go of what the action holds (keys, a drag's button, the input
  // backend). Call once at the end, whatever happened; idempotent.
  void release();

  const std::string& name() const { return name_; }

  struct Op;  // one entry of the plan (computer.cc)

 private:
  friend struct ActionAccess;
  ActionRun(const ComputerEnv& env, ComputerActionPayload payload);

  ComputerEnv env_;
  ComputerActionPayload payload_;
  std::string name_;
  std::unique_ptr<InputBackend> input_;
  std::optional<TrackedInput> keys_;  // over input_; destroyed first
  std::optional<DisplayTarget> target_;
  std::vector<Op> plan_;
  std::size_t at_ = 0;
  // Set by a step that is not done: it runs again, after this pause.
  std::optional<std::chrono::milliseconds> again_after_;
  std::optional<std::chrono::milliseconds> pause_before_again_;
  bool drag_button_down_ = false;  // a drag's button to let go of
};

// Carries out the whole action in place (pauses slept with env.sleep).
Result<ComputerActionResultPayload> perform_action_blocking(const ComputerEnv& env,
                                                            const ComputerActionPayload& payload);

// Pause after each action, so that the interface can react before the
// agent looks; 0 for screenshot and wait. Nothing for an unknown name or
// cursor_position (which answers at once).
std::optional<int> settle_ms(std::string_view action);

}  // namespace tovra
