#include "core/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace tovra {
namespace {

namespace asio = boost::asio;

struct Count {
  int& n;
  ~Count() { ++n; }
};

asio::awaitable<void> on_a_timer(int& ended) {
  Count count{ended};
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  ADD_FAILURE() << "the timer was not cancelled";
}

asio::awaitable<void> on_a_latch(Latch& never, int& ended) {
  Count count{ended};
  co_await never.wait();
}

asio::awaitable<void> failing() {
  throw std::runtime_error("broken");
  co_return;
}

// Tasks that wait in every way a connection's tasks do: on a timer (which
// throws when cancelled), on a Wake (which answers false), and one that
// fails by itself. After cancel() and wait(), none is left.
TEST(TaskGroup, CancelEndsEveryTaskAndWaitSeesThemGone) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  Latch never(io.get_executor());
  int ended = 0;
  bool waited = false;
  group.spawn(on_a_timer(ended));
  group.spawn(on_a_latch(never, ended));
  group.spawn(failing());
  asio::co_spawn(
      io,
      [](asio::io_context& io, TaskGroup& group, bool& waited) -> asio::awaitable<void> {
        asio::steady_timer settle(io, std::chrono::milliseconds(1));
        co_await settle.async_wait(asio::use_awaitable);
        EXPECT_EQ(group.size(), 2u);  // the failed one is gone; the group goes on
        group.cancel();
        co_await group.wait();
        waited = true;
      }(io, group, waited),
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(waited);
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace tovra
