#include "handlers/computer_request.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <thread>

#include "core/offload.h"
#include "handlers/computer_status.h"
#include "handlers/screenshot.h"

namespace tovra {
namespace {

// Identifies each worker task in the texts of its abnormal end.
std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string abnormal_end(std::uint64_t id, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) {
      return fmt::format("task {} was cancelled", id);
    }
    return fmt::format("task {} panicked with message {:?}", id, std::string(err.what()));
  } catch (const std::exception& err) {
    return fmt::format("task {} panicked with message {:?}", id, std::string(err.what()));
  } catch (...) {
    return fmt::format("task {} panicked", id);
  }
}

}  // namespace

ComputerEnv runner_computer_env(DesktopPlatform& platform) {
  return ComputerEnv{platform, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                     encode_screenshot};
}

DesktopPlatform& runner_desktop() {
  static const std::unique_ptr<DesktopPlatform> desktop = make_desktop_platform();
  return *desktop;
}

boost::asio::awaitable<ComputerStatusPayload> probe_computer_status(
    DesktopPlatform& desktop, boost::asio::thread_pool& pool) {
  auto probe = [&desktop] { return computer_status_payload(desktop); };
  std::exception_ptr error;
  try {
    co_return co_await offload(pool, std::move(probe));
  } catch (...) {
    error = std::current_exception();
  }
  // A probe that threw has no verdict but "no".
  ComputerStatusPayload out{false, std::string(desktop.platform_name()), "denied", "denied",
                            abnormal_end(next_task_id(), error)};
  co_return out;
}

boost::asio::awaitable<Result<ComputerActionResultPayload>> perform_action(
    ComputerEnv env, boost::asio::thread_pool& pool, ComputerActionPayload payload) {
  std::uint64_t id = next_task_id();
  auto job = [env = std::move(env),
              payload = std::move(payload)]() -> Result<ComputerActionResultPayload> {
    if (auto no = refusal(computer_use_status(env.platform))) return fail(std::move(*no));
    return perform_action_blocking(env, payload);
  };
  std::exception_ptr error;
  try {
    co_return co_await offload(pool, std::move(job));
  } catch (...) {
    error = std::current_exception();
  }
  co_return fail(abnormal_end(id, error));
}

}  // namespace tovra
