#include "terminal/pty.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = OutputCoalescer::Clock;

struct Read {
  std::chrono::milliseconds at;
  std::size_t bytes;
};

// Feeds reads to a coalescer the way the reader does (never more than
// room(), a due flush before the next read) and records the events.
std::vector<std::size_t> coalesce(const std::vector<Read>& reads, std::chrono::milliseconds end) {
  OutputCoalescer c;
  const Clock::time_point t0{};
  std::vector<std::size_t> events;
  auto flush_due = [&](Clock::time_point now) {
    if (c.pending() > 0 && c.due() <= now) {
      events.push_back(c.pending());
      c.flushed();
    }
  };
  for (const Read& r : reads) {
    flush_due(t0 + r.at);
    std::size_t left = r.bytes;
    while (left > 0) {
      std::size_t n = std::min(left, c.room());
      left -= n;
      if (c.add(n, t0 + r.at)) {
        events.push_back(c.pending());
        c.flushed();
      }
    }
  }
  flush_due(t0 + end);
  return events;
}

TEST(OutputCoalescer, SmallOutputWaitsLargeOutputGoesAtOnce) {
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::chrono::milliseconds end;
    std::vector<std::size_t> events;
  } cases[] = {
      {"one keystroke echo waits 16 ms", {{0ms, 1}}, 15ms, {}},
      {"and then goes", {{0ms, 1}}, 16ms, {1}},
      {"reads within 16 ms join", {{0ms, 10}, {5ms, 10}, {15ms, 10}}, 16ms, {30}},
      {"the delay counts from the first pending byte", {{0ms, 10}, {16ms, 10}}, 40ms, {10, 10}},
      {"20,000 bytes go at once", {{0ms, 20000}}, 0ms, {20000}},
      {"small reads reaching 16,384 go at once",
       {{0ms, 4095}, {1ms, 4095}, {2ms, 4095}, {3ms, 4095}, {4ms, 4095}},
       4ms,
       {16380 + 4095}},
      {"no event holds more than 32,768 bytes", {{0ms, 100000}}, 16ms, {32768, 32768, 32768, 1696}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coalesce(c.reads, c.end), c.events);
  }
}

TEST(PtyExitCode, ZeroOneOrMinusOne) {
  EXPECT_EQ(pty_exit_code(ExitStatus{0, 0}), 0);
  EXPECT_EQ(pty_exit_code(ExitStatus{3, 0}), 1);
  EXPECT_EQ(pty_exit_code(ExitStatus{0, 9}), 1);
  EXPECT_EQ(pty_exit_code(fail("No child processes (os error 10)")), -1);
}

TEST(PtyEventText, WireForm) {
  EXPECT_EQ(pty_event_text({PtyEvent::Kind::kOutput, "a\"b", std::string("hi\0\xff", 4), 0}),
            R"({"payload":{"data":"aGkA/w==","session_id":"a\"b"},"type":"pty_output"})");
  EXPECT_EQ(pty_event_text({PtyEvent::Kind::kExit, "s1", {}, -1}),
            R"({"payload":{"exit_code":-1,"session_id":"s1"},"type":"pty_exit"})");
}

// A manager on its own io_context; requests run to completion one by one.
class PtyManagerTest : public ::testing::Test {
 protected:
  asio::io_context io{1};
  // keeps run_one() waiting while a program starts on the pool
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  asio::thread_pool pool{2};
  testing::TempDir dir;
  std::shared_ptr<PtyManager> pty =
      std::make_shared<PtyManager>(io.get_executor(), pool, dir.path());

  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    while (!out) io.run_one();
    return std::move(*out);
  }

  // Events until the session's exit (or until its output holds `until`),
  // with its output joined.
  std::pair<std::string, int> drain(const std::string& id, std::string until = {}) {
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (const PtyEvent* next = pty->next_event()) {
        PtyEvent e = *next;
        pty->written(pty->hand_on());
        if (e.session_id != id) continue;
        if (e.kind == PtyEvent::Kind::kExit) return {output, e.exit_code};
        output += e.data;
        if (!until.empty() && output.find(until) != std::string::npos) return {output, -3};
      }
      io.run_one_for(100ms);
    }
    ADD_FAILURE() << "no exit event for " << id;
    return {output, -2};
  }

  PtyCreatePayload create(std::string id, std::string command, std::vector<std::string> args) {
    PtyCreatePayload p;
    p.session_id = std::move(id);
    p.command = std::move(command);
    p.args = std::move(args);
    return p;
  }
};

TEST_F(PtyManagerTest, OutputThenExitThenTheIdIsFree) {
  ASSERT_TRUE(run(pty->create(create("s", "sh", {"-c", "printf 'a\\nb'; exit 3"}))));
  auto [output, code] = drain("s");
  EXPECT_EQ(output, "a\r\nb");
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(pty->list_sessions().empty());
  EXPECT_EQ(run(pty->input("s", "")).error(), "session s not found");
}

TEST_F(PtyManagerTest, CloseHangsUpEveryHolderAndEndsTheSessionAtOnce) {
  // A job that ignores the hangup holds the terminal after the program
  // has gone; it stops when its writes fail.
  ASSERT_TRUE(run(pty->create(create(
      "s", "sh",
      {"-c", "trap '' HUP; (while echo mark; do sleep 0.05; done) & echo up; exec sleep 100"}))));
  drain("s", "up");
  auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(pty->close("s")));
  EXPECT_GE(std::chrono::steady_clock::now() - closing, 150ms) << "SIGKILL after the checks";
  // The session's end is queued before close returns.
  std::vector<PtyEvent> queued;
  while (const PtyEvent* e = pty->next_event()) {
    queued.push_back(*e);
    pty->written(pty->hand_on());
  }
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back().kind, PtyEvent::Kind::kExit);
  EXPECT_EQ(queued.back().exit_code, 1);

  ASSERT_TRUE(run(pty->create(create("s", "cat", {}))));
  EXPECT_TRUE(run(pty->input("s", "aGkK")));  // "hi\n"
  auto [output, code] = drain("s", "hi\r\n");
  EXPECT_EQ(output.find("mark"), std::string::npos) << output;
  ASSERT_TRUE(run(pty->close("s")));
  std::tie(output, code) = drain("s");
  EXPECT_EQ(output.find("mark"), std::string::npos) << output;
  EXPECT_EQ(code, 1);
  EXPECT_EQ(pty->next_event(), nullptr) << "one pty_exit only";
}

TEST_F(PtyManagerTest, EventsNotWrittenAreTakenBackInOrder) {
  ASSERT_TRUE(run(pty->create(create("s", "sh", {"-c", "printf one; sleep 0.1; printf two"}))));
  std::vector<std::string> sent;
  auto hand = [&] {
    const PtyEvent* e = pty->next_event();
    sent.push_back(e->kind == PtyEvent::Kind::kExit ? "exit" : e->data);
    return pty->hand_on();
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::uint64_t> tickets;
  while (tickets.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    while (pty->next_event() && tickets.size() < 3) tickets.push_back(hand());
    io.run_one_for(50ms);
  }
  ASSERT_EQ(sent, (std::vector<std::string>{"one", "two", "exit"}));
  pty->written(tickets[0]);
  auto back = pty->take_back();
  EXPECT_EQ(back.events, 2u);
  EXPECT_EQ(back.bytes, 3u);
  sent.clear();
  while (pty->next_event()) pty->written(hand());
  EXPECT_EQ(sent, (std::vector<std::string>{"two", "exit"}));
}

}  // namespace
}  // namespace tovra
