#include "computer/computer_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "testing/fake_desktop.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run_io(std::function<asio::awaitable<T>()> fn) {
  asio::io_context io;
  T out{};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await fn(); }, asio::detached);
  io.run();
  return out;
}

Result<ActionAnswer> act(ComputerService& computer, std::string name) {
  ComputerActionPayload p;
  p.action = std::move(name);
  return run_io<Result<ActionAnswer>>([&] { return computer.perform(p); });
}

ComputerStatusPayload status(ComputerService& computer) {
  return run_io<ComputerStatusPayload>([&] { return computer.status(); });
}

TEST(ComputerService, GateRefusesBeforeAnyInputAndCountsAGrantAtOnce) {
  testing::FakeDesktop desk;
  desk.trusted = false;
  ComputerService computer(desk.env());
  EXPECT_EQ(act(computer, "left_click").error(), "accessibility permission is required");
  EXPECT_TRUE(desk.state.log.empty());

  desk.trusted = true;  // granted while the runner runs: the next action goes through
  auto r = act(computer, "left_click");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(desk.state.log.front(), "down left 1");
  EXPECT_NE(r->payload_text.find(R"("action":"left_click")"), std::string::npos);
}

TEST(ComputerService, StatusIsKeptBetweenActionsAndProbedAgainAfterAFailure) {
  testing::FakeDesktop desk;
  ComputerService computer(desk.env());
  ASSERT_TRUE(status(computer).supported);
  const int probes = desk.display_lists;  // the probe lists the displays once
  ASSERT_TRUE(act(computer, "cursor_position"));
  ASSERT_TRUE(act(computer, "cursor_position"));
  EXPECT_EQ(desk.display_lists - probes, 2);  // one per action, no probe

  desk.state.fail_ops["pointer"] = "pointer: gone";
  EXPECT_EQ(act(computer, "cursor_position").error(), "pointer: gone");
  desk.state.fail_ops.clear();
  const int before = desk.display_lists;
  ASSERT_TRUE(act(computer, "cursor_position"));
  EXPECT_EQ(desk.display_lists - before, 2);  // probed again, then the action
}

// A status request asks the desktop, whatever was kept: a desktop gone
// since the last action is reported at once.
TEST(ComputerService, AStatusRequestProbesAfreshAndOnlyTheGateUsesTheKeptStatus) {
  testing::FakeDesktop desk;
  ComputerService computer(desk.env());
  ASSERT_TRUE(act(computer, "cursor_position"));
  int before = desk.display_lists;
  ASSERT_TRUE(status(computer).supported);
  ASSERT_TRUE(status(computer).supported);
  EXPECT_EQ(desk.display_lists - before, 2);  // one probe each

  desk.displays.clear();  // the display server went away
  auto s = status(computer);
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(s.reason, "failed to enumerate desktop displays");

  desk.displays.push_back(DisplayInfo{1, 0, 0, 100, 100, 1.0f, true});
  ASSERT_TRUE(status(computer).supported);
  before = desk.display_lists;
  ASSERT_TRUE(act(computer, "cursor_position"));
  EXPECT_EQ(desk.display_lists - before, 1);  // the kept status let the action through
}

TEST(ComputerService, AProbeThatThrowsGivesAReason) {
  testing::FakeDesktop desk;
  desk.throw_in_displays = "display server gone";
  ComputerService computer(desk.env());
  auto s = status(computer);
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(s.platform, "macos");
  EXPECT_EQ(s.reason, "computer use status probe failed: display server gone");
}

// A desktop that stops answering: the probe and the action fail by their
// deadlines, nothing queued behind the stuck call runs late, and the
// desktop works again once it answers.
TEST(ComputerService, AHungDesktopFailsByTheDeadlines) {
  testing::FakeDesktop desk;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> hang{true};
  desk.before_displays = [&] {
    if (hang) resumed.wait();
  };
  ComputerService computer(desk.env());

  auto started = std::chrono::steady_clock::now();
  auto s = status(computer);
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(s.reason, "computer use status probe: the desktop did not answer within 2000 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  started = std::chrono::steady_clock::now();
  EXPECT_EQ(act(computer, "left_click").error(),
            "computer use status probe: the desktop did not answer within 2000 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  hang = false;
  resume.set_value();
  // The calls that gave up are skipped when the thread is free again.
  auto r = act(computer, "left_click");
  ASSERT_TRUE(r) << r.error();
  ASSERT_GE(desk.state.log.size(), 2u);
  EXPECT_EQ(desk.state.log[0], "down left 1");
  EXPECT_EQ(desk.state.log[1], "up left 1");
}

// Bursts of mixed actions at once: each gets its answer, and the desktop
// is never used from two threads at a time (the fake is not thread-safe:
// the sanitizers would see it).
TEST(ComputerService, ConcurrentActionsEachGetTheirAnswer) {
  testing::FakeDesktop desk;
  desk.state.pointer = {10, 10};
  auto env = desk.env();
  env.sleep = [](std::chrono::milliseconds) {};
  ComputerService computer(env);
  const char* names[] = {"cursor_position", "screenshot", "left_click", "key", "type",
                         "scroll",          "wait",       "drag",       "mouse_move"};
  constexpr int kActions = 45;
  int ok = 0, failed = 0;
  asio::io_context io;
  for (int i = 0; i < kActions; ++i) {
    ComputerActionPayload p;
    p.action = names[i % std::size(names)];
    p.key = "ctrl+a";
    p.text = "hi";
    p.scroll_y = 2;
    p.duration_ms = 5;
    p.coordinate = ScreenshotPoint{1, 1};
    p.coordinate2 = ScreenshotPoint{5, 5};
    asio::co_spawn(
        io,
        [&, p]() -> asio::awaitable<void> {
          auto r = co_await computer.perform(p);
          ++(r ? ok : failed);
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ok, kActions);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace tovra
