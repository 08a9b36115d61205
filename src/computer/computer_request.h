#pragma once

// The computer-use requests as the dispatcher and the "info" message see
// them. Call from the I/O thread: every probe and action runs on `pool`,
// never on the calling thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "core/protocol.h"
#include "computer/computer.h"
#include "platform/desktop.h"

namespace tovra {

// The process's desktop, made on first use (thread-safe) and kept until
// exit.
DesktopPlatform& runner_desktop();

// The runner's environment for actions: real sleeps and encode_screenshot.
ComputerEnv runner_computer_env(DesktopPlatform& platform);

// The status for a "computer_status" answer or the "info" message. Never
// fails: a probe that throws gives supported false with the exception's
// text as the reason.
boost::asio::awaitable<ComputerStatusPayload> probe_computer_status(DesktopPlatform& desktop,
                                                                    boost::asio::thread_pool& pool);

// The "computer_action" step: the availability gate, computed afresh, then
// the action, both on a worker thread. The gate's refusal or the action's
// failure is the failure text. An exception thrown on the worker reaches
// the caller (the dispatcher answers it as an abnormal end).
boost::asio::awaitable<Result<ComputerActionResultPayload>> perform_action(
    ComputerEnv env, boost::asio::thread_pool& pool, ComputerActionPayload payload);

}  // namespace tovra
