#pragma once

// Computer use as the dispatcher and the "info" message see it: the
// availability status and the actions, carried out on the desktop's own
// thread (DesktopExecutor) with a deadline on every call, never on the
// shared worker pool.
//
// The status is probed afresh for every "computer_status" request and
// "info" message. An action's gate alone uses the status kept from the
// last probe, probing again when it was negative (a permission granted
// while the runner runs counts at the next request), when an action
// failed, and when it is older than kStatusKeep. A probe that does not
// finish within kProbeDeadline gives supported false with a reason that
// says so, so the "info" message is never held longer than that.
//
// Call from one I/O thread (the runner's io_context); coroutines resume
// there.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "computer/computer.h"
#include "computer/desktop_executor.h"
#include "core/error.h"
#include "core/protocol.h"
#include "platform/desktop.h"

namespace tovra {

inline constexpr Deadline kProbeDeadline{2000};
// Each step of an action: reading the desktop, one part of the input.
inline constexpr Deadline kStepDeadline{3000};
// The last step: screenshot (capture, resize, PNG), pointer and context.
inline constexpr Deadline kDescribeDeadline{5000};
inline constexpr std::chrono::seconds kStatusKeep{10};

// An action's answer, encoded on the desktop thread in the action's last
// step (a screenshot's answer is megabytes).
struct ActionAnswer {
  std::string payload_text;  // ComputerActionResultPayload as compact JSON
};

class ComputerService {
 public:
  // `env.sleep` is used only on the desktop thread (the context's retries).
  explicit ComputerService(ComputerEnv env);

  // The status, probed afresh (and kept for the gate). Never fails.
  boost::asio::awaitable<ComputerStatusPayload> status();

  // The availability gate, then the action. The gate's refusal, the
  // action's failure or a deadline's text is the failure text.
  boost::asio::awaitable<Result<ActionAnswer>> perform(ComputerActionPayload payload);

  DesktopExecutor& executor() { return executor_; }

 private:
  boost::asio::awaitable<ComputerStatusPayload> probe();
  // The kept status, probed when needed (see above).
  boost::asio::awaitable<ComputerStatusPayload> gate();
  boost::asio::awaitable<Result<ActionAnswer>> carry_out(ComputerActionPayload payload);

  ComputerEnv env_;
  DesktopExecutor executor_;
  std::optional<ComputerStatusPayload> kept_;  // supported, and fresh enough
  std::chrono::steady_clock::time_point kept_at_{};
};

// The process's computer use: its platform desktop, real sleeps and
// encode_screenshot. Made on first use (thread-safe) and never destroyed.
ComputerService& runner_computer();

// The runner's environment for actions: real sleeps and encode_screenshot.
ComputerEnv runner_computer_env(DesktopPlatform& platform);

}  // namespace tovra
