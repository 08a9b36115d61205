#include "computer/computer_request.h"

#include <exception>
#include <memory>
#include <thread>

#include "computer/computer_status.h"
#include "computer/screenshot.h"
#include "core/json.h"
#include "core/record.h"

namespace tovra {

namespace asio = boost::asio;

ComputerEnv runner_computer_env(DesktopPlatform& platform) {
  return ComputerEnv{platform, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                     encode_screenshot};
}

ComputerService& runner_computer() {
  // Never destroyed: the desktop thread may be held by a window server
  // that stopped answering when the process exits.
  static ComputerService* const service = [] {
    DesktopPlatform* desktop = make_desktop_platform().release();
    return new ComputerService(runner_computer_env(*desktop));
  }();
  return *service;
}

ComputerService::ComputerService(ComputerEnv env) : env_(std::move(env)) {}

asio::awaitable<ComputerStatusPayload> ComputerService::probe() {
  std::function<Result<ComputerStatusPayload>()> job = [&platform = env_.platform] {
    return Result<ComputerStatusPayload>(computer_status_payload(platform));
  };
  auto probed = co_await executor_.run("computer use status probe", kProbeDeadline, std::move(job));
  if (probed) co_return std::move(*probed);
  std::string why = probed.error();
  if (why.rfind("computer use status probe", 0) != 0) {
    why = "computer use status probe failed: " + why;  // the probe threw
  }
  co_return ComputerStatusPayload{false, std::string(env_.platform.platform_name()), "denied",
                                  "denied", std::move(why)};
}

asio::awaitable<ComputerStatusPayload> ComputerService::status() {
  kept_.reset();
  ComputerStatusPayload fresh = co_await probe();
  if (fresh.supported) {
    kept_ = fresh;
    kept_at_ = std::chrono::steady_clock::now();
  }
  co_return fresh;
}

asio::awaitable<ComputerStatusPayload> ComputerService::gate() {
  const auto now = std::chrono::steady_clock::now();
  if (kept_ && now - kept_at_ < kStatusKeep) co_return *kept_;
  co_return co_await status();
}

asio::awaitable<Result<ActionAnswer>> ComputerService::perform(ComputerActionPayload payload) {
  ComputerStatusPayload gate = co_await this->gate();
  if (!gate.supported) {
    co_return fail(gate.reason.value_or("computer use is not available on this host"));
  }
  auto answer = co_await carry_out(std::move(payload));
  // A failure may mean the desktop changed (a server gone, a permission
  // taken back): the next request probes again.
  if (!answer) kept_.reset();
  co_return answer;
}

asio::awaitable<Result<ActionAnswer>> ComputerService::carry_out(ComputerActionPayload payload) {
  // Shared with the calls on the desktop thread: a call that outlives its
  // deadline still finds the action there.
  auto run = std::make_shared<std::unique_ptr<ActionRun>>();
  std::function<Result<void>()> prepare = [run, env = env_,
                                           payload = std::move(payload)]() -> Result<void> {
    auto prepared = ActionRun::prepare(env, payload);
    if (!prepared) return fail(std::move(prepared.error()));
    *run = std::move(*prepared);
    return {};
  };
  auto ready = co_await executor_.run("read the desktop", kStepDeadline, std::move(prepare));
  if (!ready) {
    // A late prepare still made its run: let go of it on the desktop thread.
    std::function<Result<void>()> drop = [run]() -> Result<void> {
      run->reset();
      return {};
    };
    (void)co_await executor_.run("let go of the input", kStepDeadline, std::move(drop), true);
    co_return fail(std::move(ready.error()));
  }
  ActionRun& action = **run;

  Result<ActionAnswer> answer = fail(std::string());
  for (auto next = action.next();; next = action.next()) {
    if (next.kind == ActionRun::Next::Kind::pause) {
      co_await pause_for(next.pause);
      (void)action.step();  // passes the pause; touches nothing else
      continue;
    }
    if (next.kind == ActionRun::Next::Kind::step) {
      std::function<Result<void>()> step = [run] { return (*run)->step(); };
      auto done = co_await executor_.run(action.name(), kStepDeadline, std::move(step));
      if (!done) {
        answer = fail(std::move(done.error()));
        break;
      }
      continue;
    }
    std::function<Result<ActionAnswer>()> describe = [run]() -> Result<ActionAnswer> {
      auto described = (*run)->describe();
      if (!described) return fail(std::move(described.error()));
      return ActionAnswer{json::write(record::encode(std::move(*described)))};
    };
    answer = co_await executor_.run(action.name(), kDescribeDeadline, std::move(describe));
    break;
  }
  // Always, and on the desktop thread: the keys, a drag's button and the
  // input backend are let go of there.
  std::function<Result<void>()> release = [run]() -> Result<void> {
    run->reset();
    return {};
  };
  (void)co_await executor_.run("let go of the input", kStepDeadline, std::move(release), true);
  co_return answer;
}

}  // namespace tovra
