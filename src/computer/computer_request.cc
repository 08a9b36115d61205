#include "computer/computer_request.h"

#include <exception>
#include <optional>
#include <thread>

#include "core/offload.h"
#include "computer/computer_status.h"
#include "computer/screenshot.h"

namespace tovra {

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
  std::optional<ComputerStatusPayload> status;
  std::string why = "computer use status probe failed";
  // Not `co_return co_await` inside the try: g++ 12 mishandles it.
  try {
    status = co_await offload(pool, std::move(probe));
  } catch (const std::exception& e) {
    why += std::string(": ") + e.what();
  } catch (...) {
  }
  if (status) co_return std::move(*status);
  co_return ComputerStatusPayload{false, std::string(desktop.platform_name()), "denied", "denied",
                                  std::move(why)};
}

boost::asio::awaitable<Result<ComputerActionResultPayload>> perform_action(
    ComputerEnv env, boost::asio::thread_pool& pool, ComputerActionPayload payload) {
  auto job = [env = std::move(env),
              payload = std::move(payload)]() -> Result<ComputerActionResultPayload> {
    if (auto no = refusal(computer_use_status(env.platform))) return fail(std::move(*no));
    return perform_action_blocking(env, payload);
  };
  co_return co_await offload(pool, std::move(job));
}

}  // namespace tovra
