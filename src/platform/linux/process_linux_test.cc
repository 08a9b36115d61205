#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <variant>

#include "platform/process.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the coroutine `body` on a fresh io_context and yields its value.
template <class F>
auto run_coroutine(F body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  return result.get();
}

int spawn(const std::string& command) {
  auto child = spawn_shell(command, "");
  EXPECT_TRUE(child) << child.error();
  return child ? child->pid : -1;
}

void expect_exit(const Result<ExitStatus>& status, int code, int signal) {
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, code);
  EXPECT_EQ(status->signal, signal);
}

void expect_reaped(int pid) {
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Reads `fd` to its end.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Descriptors opened without close-on-exec (as a library might) stay out of
// the child all the same: the shell sees only 0, 1 and 2.
TEST(SpawnShell, ChildHasOnlyTheStandardDescriptors) {
  int inheritable_file = ::open("/dev/null", O_RDONLY);
  int inheritable_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  int inheritable_pipe[2];
  ASSERT_EQ(::pipe(inheritable_pipe), 0);
  ASSERT_GE(inheritable_file, 3);
  ASSERT_GE(inheritable_socket, 3);

  auto child = spawn_shell(
      "cd /proc/$$/fd && for f in *; do [ -e \"$f\" ] && printf '%s ' \"$f\"; done; :", "");
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_pipe.get()), "0 1 2 ");
  EXPECT_EQ(read_all(child->stderr_pipe.get()), "");
  expect_exit(reap_child(child->pid, true).value().value(), 0, 0);

  for (int fd : {inheritable_file, inheritable_socket, inheritable_pipe[0], inheritable_pipe[1]}) {
    ::close(fd);
  }
}

TEST(ChildWaiter, ReportsHowTheChildEnded) {
  struct Case {
    const char* command;
    int code;
    int signal;
  } cases[] = {{"exit 7", 7, 0}, {"kill -TERM $$", 0, SIGTERM}, {"sleep 0.2", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    int pid = spawn(c.command);
    ASSERT_GT(pid, 0);
    auto [status, done] =
        run_coroutine([pid]() -> asio::awaitable<std::pair<Result<ExitStatus>, bool>> {
          auto waiter = make_child_waiter(co_await asio::this_coro::executor, pid);
          auto status = co_await waiter->wait();
          co_return std::pair(status, waiter->done());
        });
    expect_exit(status, c.code, c.signal);
    EXPECT_TRUE(done);
    expect_reaped(pid);
  }
}

// What exec relies on after a time limit: a cancelled wait leaves the
// child to a later wait, and a finished waiter never calls waitpid again
// (the pid may belong to someone else by then).
TEST(ChildWaiter, WaitsAgainAfterCancellationAndRemembersTheOutcome) {
  int pid = spawn("sleep 0.3; exit 5");
  ASSERT_GT(pid, 0);
  struct Seen {
    std::size_t winner;
    bool done_after_cancel;
    Result<ExitStatus> second, third;
  };
  auto seen = run_coroutine([pid]() -> asio::awaitable<Seen> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto waiter = make_child_waiter(ex, pid);
    asio::steady_timer timer(ex, 50ms);
    auto first = co_await (waiter->wait() || timer.async_wait(asio::use_awaitable));
    bool done = waiter->done();
    auto second = co_await waiter->wait();
    auto third = co_await waiter->wait();
    co_return Seen{first.index(), done, second, third};
  });
  EXPECT_EQ(seen.winner, 1u);
  EXPECT_FALSE(seen.done_after_cancel);
  expect_exit(seen.second, 5, 0);
  expect_exit(seen.third, 5, 0);
  expect_reaped(pid);
}

TEST(ChildWaiter, PollingFallbackReapsToo) {
  int pid = spawn("sleep 0.1; exit 9");
  ASSERT_GT(pid, 0);
  expect_exit(run_coroutine([pid]() { return poll_child_exit(pid); }), 9, 0);
  expect_reaped(pid);
}

}  // namespace
}  // namespace tovra
