#pragma once

// The computer-use requests as the dispatcher and the "info" message see
// them. Call from the I/O thread: every probe and action runs on `pool`,
// never on the calling thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/protocol.h"
#include "handlers/computer.h"
#include "platform/desktop.h"

namespace tovra {

// The process's desktop, made on first use (thread-safe) and kept until
// exit.
DesktopPlatform& runner_desktop();

// The runner's environment for actions: real sleeps and encode_screenshot.
ComputerEnv runner_computer_env(DesktopPlatform& platform);

// The status for a "computer_status" answer or the "info" message. Never
// fails.
boost::asio::awaitable<ComputerStatusPayload> probe_computer_status(DesktopPlatform& desktop,
                                                                    boost::asio::thread_pool& pool);

// The "computer_action" step: the availability gate, then the action on a
// worker thread. The gate's refusal, the action's failure, or an abnormal
// end of the worker ("task 3 panicked with message \"...\"", "task 3 was
// cancelled") becomes the failure text. `env` says how the worker acts;
// runner_computer_env(desktop) in the runner.
boost::asio::awaitable<Result<ComputerActionResultPayload>> perform_action(
    ComputerEnv env, boost::asio::thread_pool& pool, ComputerActionPayload payload);

}  // namespace tovra
