#include "net/flow.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "net/outbound.h"

namespace tovra {
namespace {

namespace asio = boost::asio;

struct FlowTest : ::testing::Test {
  asio::io_context io;
  // poll() would stop the context whenever it runs out of work.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  std::shared_ptr<Budget> budget = std::make_shared<Budget>(io.get_executor(), 1000);
  std::shared_ptr<Outbound> out = std::make_shared<Outbound>(io.get_executor(), budget);

  std::shared_ptr<bool> spawn_send(std::string text, BudgetHold hold = {}) {
    auto sent = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [](std::shared_ptr<Outbound> out, std::string t, BudgetHold h,
           std::shared_ptr<bool> s) -> asio::awaitable<void> {
          *s = co_await out->send(std::move(t), {}, std::move(h));
        }(out, std::move(text), std::move(hold), sent),
        asio::detached);
    io.poll();
    return sent;
  }
};

TEST_F(FlowTest, QueuedTextsHoldTheirBytesUntilTakenOrDropped) {
  BudgetHold answer(*budget, 700);  // the request's message and reservation
  EXPECT_TRUE(*spawn_send(std::string(300, 'a'), std::move(answer)));
  EXPECT_TRUE(*spawn_send(std::string(200, 'e')));
  EXPECT_EQ(budget->used(), 500u);  // resized to the texts
  {
    auto first = out->try_receive();
    EXPECT_EQ(budget->used(), 500u);  // the writer holds it until written
  }
  EXPECT_EQ(budget->used(), 200u);
  out->close();
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(*spawn_send("late"));
  EXPECT_EQ(budget->used(), 0u);
}

TEST_F(FlowTest, KeepalivesJumpTheQueueAndNeverWait) {
  std::vector<std::shared_ptr<bool>> sent;
  for (std::size_t i = 0; i <= kOutboundCapacity; ++i) sent.push_back(spawn_send("answer"));
  EXPECT_FALSE(*sent.back());  // the main lane is full
  EXPECT_TRUE(out->send_priority("pong"));
  EXPECT_EQ(out->try_receive()->text, "pong");
  EXPECT_EQ(out->try_receive()->text, "answer");
  io.poll();
  EXPECT_TRUE(*sent.back());
}

TEST_F(FlowTest, LargeAnswersTakeTurns) {
  auto large = std::make_shared<LargeAnswers>(io.get_executor());
  std::vector<std::shared_ptr<void>> slots(kLargeAnswerSlots + 1);
  for (auto& s : slots) {
    asio::co_spawn(
        io,
        [](std::shared_ptr<LargeAnswers> l, std::shared_ptr<void>& s) -> asio::awaitable<void> {
          s = co_await l->take();
        }(large, s),
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(large->taken(), kLargeAnswerSlots);
  EXPECT_FALSE(slots.back());
  slots.front().reset();
  io.poll();
  EXPECT_TRUE(slots.back());
}

}  // namespace
}  // namespace tovra
