#include "computer/computer_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/fake_desktop.h"

namespace tovra {
namespace {

namespace asio = boost::asio;

template <class T>
T run_on_pool(std::function<asio::awaitable<T>(asio::thread_pool&)> fn) {
  asio::io_context io;
  asio::thread_pool pool(1);
  T out{};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await fn(pool); }, asio::detached);
  io.run();
  pool.join();
  return out;
}

Result<ComputerActionResultPayload> act(testing::FakeDesktop& desk, std::string name) {
  ComputerActionPayload p;
  p.action = std::move(name);
  return run_on_pool<Result<ComputerActionResultPayload>>(
      [&](asio::thread_pool& pool) { return perform_action(desk.env(), pool, p); });
}

TEST(ComputerRequest, GateRefusesBeforeAnyInput) {
  testing::FakeDesktop desk;
  desk.trusted = false;
  EXPECT_EQ(act(desk, "left_click").error(), "accessibility permission is required");
  EXPECT_TRUE(desk.state.log.empty());

  desk.trusted = true;  // granted while the runner runs: the next action goes through
  auto r = act(desk, "left_click");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(desk.state.log.front(), "down left 1");
}

TEST(ComputerRequest, StatusProbeRunsOnThePoolAndNeverFails) {
  testing::FakeDesktop desk;
  desk.capture_allowed = false;
  auto probe = [&](asio::thread_pool& pool) { return probe_computer_status(desk, pool); };
  auto status = run_on_pool<ComputerStatusPayload>(probe);
  EXPECT_FALSE(status.supported);
  EXPECT_EQ(status.reason, "screen capture permission is required");

  desk.throw_in_displays = "display server gone";
  status = run_on_pool<ComputerStatusPayload>(probe);
  EXPECT_FALSE(status.supported);
  EXPECT_EQ(status.platform, "macos");
  EXPECT_EQ(status.reason, "computer use status probe failed: display server gone");
}

}  // namespace
}  // namespace tovra
