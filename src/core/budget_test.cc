#include "core/budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

namespace tovra {
namespace {

namespace asio = boost::asio;

struct BudgetTest : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  std::shared_ptr<Budget> budget = std::make_shared<Budget>(io.get_executor(), 100);

  // Grows `hold` by `n` in a task; the result says whether it is done and
  // what grow() answered.
  struct Grown {
    bool done = false;
    bool granted = false;
  };
  std::shared_ptr<Grown> grow(BudgetHold& hold, std::size_t n) {
    auto g = std::make_shared<Grown>();
    asio::co_spawn(
        io,
        [](BudgetHold& h, std::size_t n, std::shared_ptr<Grown> g) -> asio::awaitable<void> {
          g->granted = co_await h.grow(n);
          g->done = true;
        }(hold, n, g),
        asio::detached);
    io.poll();
    return g;
  }
};

TEST_F(BudgetTest, HoldsCountUntilTheyGo) {
  {
    BudgetHold a(*budget, 60);
    BudgetHold b(*budget, 30);
    EXPECT_EQ(budget->used(), 90u);
    EXPECT_FALSE(budget->full());
    b.set(50);  // what is in memory already is taken at once
    EXPECT_TRUE(budget->full());
    BudgetHold moved = std::move(a);
    EXPECT_EQ(budget->used(), 110u);
  }
  EXPECT_EQ(budget->used(), 0u);
}

TEST_F(BudgetTest, GrowWaitsForRoomAndAnOverdraftGoesToTheOldestWaiterOnly) {
  BudgetHold queued(*budget, 50);  // say an answer the server has not read
  BudgetHold first(*budget, 10);
  BudgetHold second(*budget, 10);
  auto small = grow(second, 20);  // fits
  EXPECT_TRUE(small->done && small->granted);
  EXPECT_EQ(budget->used(), 90u);

  // Neither fits: the older one goes over the limit, the other waits.
  auto a = grow(first, 40);
  auto b = grow(second, 40);
  EXPECT_TRUE(a->done && a->granted);
  EXPECT_FALSE(b->done);
  EXPECT_EQ(budget->used(), 130u);
  // The overdraft stays with its holder for as long as it holds anything.
  auto again = grow(first, 40);
  EXPECT_TRUE(again->done);
  EXPECT_FALSE(b->done);
  first.release();
  io.poll();
  // Still no room (80 + 40 > 100): the overdraft passes on.
  EXPECT_TRUE(b->done && b->granted);
  EXPECT_EQ(budget->used(), 120u);
}

TEST_F(BudgetTest, RoomAndDrainedFollowWhatIsGivenBack) {
  int drained = 0;
  budget->on_drained([&] { ++drained; });
  BudgetHold h(*budget, 100);
  bool room = false;
  asio::co_spawn(
      io, [](std::shared_ptr<Budget> b, bool& r) -> asio::awaitable<void> {
        r = co_await b->room();
      }(budget, room),
      asio::detached);
  io.poll();
  EXPECT_FALSE(room);
  h.set(10);  // under the limit, not yet drained
  io.poll();
  EXPECT_TRUE(room);
  EXPECT_EQ(drained, 0);
  h.set(3);
  EXPECT_EQ(drained, 1);
  h.set(2);
  EXPECT_EQ(drained, 1);  // once per burst
}

}  // namespace
}  // namespace tovra
