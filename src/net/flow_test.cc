#include "net/flow.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace tovra {
namespace {

namespace asio = boost::asio;

struct FlowTest : ::testing::Test {
  asio::io_context io;
  // poll() would stop the context whenever it runs out of work.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  std::shared_ptr<Outbound> out = std::make_shared<Outbound>(io.get_executor());
  std::shared_ptr<Flow> flow = std::make_shared<Flow>(out);

  // Starts `task` and runs what is ready; the flag says whether it ended.
  std::shared_ptr<bool> spawn(asio::awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [](asio::awaitable<void> t, std::shared_ptr<bool> d) -> asio::awaitable<void> {
          co_await std::move(t);
          *d = true;
        }(std::move(task), done),
        asio::detached);
    io.poll();
    return done;
  }
};

TEST_F(FlowTest, StopsAtTheRequestCountUntilOneIsAnswered) {
  std::vector<FlowTicket> tickets;
  for (std::size_t i = 0; i + 1 < kMaxInFlight; ++i) tickets.push_back(flow->start(10));
  EXPECT_FALSE(flow->full());
  tickets.push_back(flow->start(10));
  EXPECT_TRUE(flow->full());
  auto room = spawn(flow->room());
  EXPECT_FALSE(*room);
  tickets.pop_back();
  io.poll();
  EXPECT_TRUE(*room);
  EXPECT_EQ(flow->in_flight(), kMaxInFlight - 1);
}

TEST_F(FlowTest, CountsTheBytesHeldAndQueued) {
  FlowTicket request = flow->start(kMaxHeldBytes - 100);
  EXPECT_FALSE(flow->full());
  auto sent = spawn([](std::shared_ptr<Outbound> out) -> asio::awaitable<void> {
    co_await out->send(std::string(100, 'x'));
  }(out));
  EXPECT_TRUE(*sent);
  EXPECT_TRUE(flow->full());  // queued bytes count too
  auto room = spawn(flow->room());
  EXPECT_FALSE(*room);
  request.hold(10);  // the request let go of its message
  io.poll();
  EXPECT_TRUE(*room);
  EXPECT_EQ(flow->held(), 10u);
  request = FlowTicket();
  EXPECT_EQ(flow->held(), 0u);
  EXPECT_EQ(flow->in_flight(), 0u);
}

TEST_F(FlowTest, AClosedQueueNeverHoldsTheLoop) {
  FlowTicket big = flow->start(kMaxHeldBytes);
  auto room = spawn(flow->room());
  EXPECT_FALSE(*room);
  out->close();
  io.poll();
  EXPECT_TRUE(*room);
}

TEST_F(FlowTest, LargeAnswersTakeTurns) {
  std::vector<FlowTicket> tickets(kLargeAnswerSlots + 1);
  std::vector<std::shared_ptr<bool>> got;
  for (auto& t : tickets) {
    t = flow->start(0);
    got.push_back(spawn(t.take_large_slot()));
  }
  for (std::size_t i = 0; i < kLargeAnswerSlots; ++i) EXPECT_TRUE(*got[i]);
  EXPECT_FALSE(*got.back());
  tickets.front() = FlowTicket();
  io.poll();
  EXPECT_TRUE(*got.back());
}

TEST(OutboundTest, FullOnceItsTextsReachTheByteBound) {
  asio::io_context io;
  auto busy = asio::make_work_guard(io);
  auto out = std::make_shared<Outbound>(io.get_executor());
  std::vector<bool> sent(3, false);
  auto send = [](std::shared_ptr<Outbound> out, std::size_t n,
                 std::vector<bool>& sent, int i) -> asio::awaitable<void> {
    sent[i] = co_await out->send(std::string(n, 'x'));
  };
  // Bigger than the bound, taken by an empty queue; then nothing more fits.
  asio::co_spawn(io, send(out, kOutboundBytes + 1, sent, 0), asio::detached);
  asio::co_spawn(io, send(out, 1, sent, 1), asio::detached);
  io.poll();
  EXPECT_TRUE(sent[0]);
  EXPECT_FALSE(sent[1]);
  EXPECT_EQ(out->bytes(), kOutboundBytes + 1);
  EXPECT_EQ(out->try_receive()->text.size(), kOutboundBytes + 1);
  io.poll();
  EXPECT_TRUE(sent[1]);
  EXPECT_EQ(out->bytes(), 1u);
  // A closed queue fails the sender that waits for room.
  asio::co_spawn(io, send(out, kOutboundBytes, sent, 2), asio::detached);
  io.poll();
  EXPECT_TRUE(sent[2]);
  asio::co_spawn(io, send(out, 1, sent, 0), asio::detached);
  io.poll();
  out->close();
  io.poll();
  EXPECT_FALSE(sent[0]);
}

}  // namespace
}  // namespace tovra
