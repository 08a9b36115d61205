#include "net/reconnect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/wake.h"

namespace tovra {
namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(Backoff, RangesByAttempt) {
  struct Case {
    std::uint32_t attempt;
    double lo, hi;  // over r in [0, 1)
  } cases[] = {{0, 1, 1.25}, {1, 1.5, 2.5}, {2, 3, 5},   {3, 6, 10},
               {4, 12, 20},  {5, 24, 40},   {6, 45, 60}, {1000, 45, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_DOUBLE_EQ(seconds(backoff_delay(c.attempt, 0.0)), c.lo);
    double top = seconds(backoff_delay(c.attempt, 1.0 - 0x1.0p-53));
    EXPECT_LE(top, c.hi);
    EXPECT_GT(top, c.hi - 0.01);
    for (double r : {0.1, 0.5, 0.9}) {
      double d = seconds(backoff_delay(c.attempt, r));
      EXPECT_GE(d, 1.0);
      EXPECT_LE(d, 60.0);
    }
  }
  // The floor and the cap make half of all draws exact.
  EXPECT_DOUBLE_EQ(seconds(backoff_delay(0, 0.25)), 1.0);
  EXPECT_DOUBLE_EQ(seconds(backoff_delay(7, 0.75)), 60.0);
}

TEST(Backoff, CountAdvancesAndResets) {
  Reconnector r;
  for (int i = 0; i < 7; ++i) r.next_delay();
  EXPECT_EQ(r.attempt(), 7u);
  EXPECT_GE(seconds(r.next_delay()), 45.0);
  r.reset();
  EXPECT_LE(seconds(r.next_delay()), 1.25);
}

TEST(Backoff, WaitEndsAtOnceOnShutdown) {
  boost::asio::io_context io;
  Latch shutdown(io.get_executor());
  Reconnector r;
  for (int i = 0; i < 6; ++i) r.next_delay();  // next delay is 45 to 60 s
  std::optional<bool> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await r.wait(shutdown); },
      boost::asio::detached);
  boost::asio::steady_timer t(io, std::chrono::milliseconds(20));
  t.async_wait([&](auto) { shutdown.set(); });
  auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_EQ(result, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.attempt(), 7u);
}

}  // namespace
}  // namespace tovra
