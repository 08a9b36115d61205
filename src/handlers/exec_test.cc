#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "handlers/executor.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Starts exec on `io` and stores its result (and when it came) on arrival.
struct Pending {
  std::optional<ExecResult> result;
  Clock::time_point answered;
};

// Children are started from this pool, as in the runner.
asio::thread_pool& pool() {
  static asio::thread_pool instance(2);
  return instance;
}

void start(asio::io_context& io, const Executor& executor, Pending& pending, std::string command,
           std::optional<std::string> cwd = std::nullopt, std::uint64_t timeout = 300) {
  asio::co_spawn(io, executor.exec(pool(), std::move(command), std::move(cwd), timeout),
                 [&pending](std::exception_ptr e, ExecResult r) {
                   if (e) std::rethrow_exception(e);
                   pending.result = std::move(r);
                   pending.answered = Clock::now();
                 });
}

// Runs one exec on a fresh io_context. run() returns only when nothing is
// left on the context, a detached reaper included.
ExecResult run(const Executor& executor, std::string command,
               std::optional<std::string> cwd = std::nullopt, std::uint64_t timeout = 300) {
  asio::io_context io;
  Pending pending;
  start(io, executor, pending, std::move(command), std::move(cwd), timeout);
  io.run();
  EXPECT_TRUE(pending.result.has_value());
  return pending.result.value_or(ExecResult{});
}

void expect_result(const ExecResult& r, int code, const std::string& out, const std::string& err) {
  EXPECT_EQ(r.exit_code, code);
  EXPECT_EQ(r.stdout_text, out);
  EXPECT_EQ(r.stderr_text, err);
}

double seconds_since(Clock::time_point t) { return duration<double>(Clock::now() - t).count(); }

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class ExecTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Executor executor_{dir_.path()};
};

TEST_F(ExecTest, ReportsStatusAndOutput) {
  struct Case {
    const char* command;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"exit 3", 3, "", ""},
      {"echo before; kill -9 $$; echo after", -1, "before\n", ""},
      // Closes stdout early and goes on writing to stderr.
      {"exec 1>&-; sleep 0.2; echo late >&2; exit 4", 4, "", "late\n"},
      // A grandchild that let go of the pipes does not hold up the answer.
      {"(sleep 3 >/dev/null 2>&1 &); echo quick", 0, "quick\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto started = Clock::now();
    expect_result(run(executor_, c.command), c.code, c.out, c.err);
    EXPECT_LT(seconds_since(started), 2.5);
  }
}

TEST_F(ExecTest, KeepsFirstMebibyteOfEachStream) {
  auto r =
      run(executor_,
          "head -c 2000000 /dev/zero | tr '\\0' a; head -c 1100000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, std::string(1048576, 'a'));
  EXPECT_EQ(r.stderr_text, std::string(1048576, 'b'));
}

TEST_F(ExecTest, DecodesOutputWithReplacementCharacters) {
  // Invalid bytes anywhere, and a two-byte character cut by the limit.
  auto r = run(executor_,
               "printf 'a\\377b' >&2; head -c 1048575 /dev/zero | tr '\\0' a; printf '\\303\\251'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text, std::string("a") + kReplacement + "b");
  EXPECT_EQ(r.stdout_text, std::string(1048575, 'a') + kReplacement);
}

TEST_F(ExecTest, TimeLimitAnswersAtOnceAndTheChildIsReapedLater) {
  std::string pid_file = dir_ / "pid";
  asio::io_context io;
  Pending pending;
  auto started = Clock::now();
  start(io, executor_, pending, "echo $$ > pid; echo never; exec sleep 2", std::nullopt, 1);
  io.run();  // returns once the detached reaper is done as well
  double total = seconds_since(started);

  ASSERT_TRUE(pending.result);
  expect_result(*pending.result, -1, "", "command timed out after 1s");
  double answered = duration<double>(pending.answered - started).count();
  EXPECT_GE(answered, 0.9);
  EXPECT_LT(answered, 1.8);
  EXPECT_GE(total, 1.9);  // the child was not signalled

  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped: not our child any more
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ExecTest, GrandchildHoldingThePipesRunsIntoTheTimeLimit) {
  auto started = Clock::now();
  expect_result(run(executor_, "sleep 3 & echo hi", std::nullopt, 1), -1, "",
                "command timed out after 1s");
  EXPECT_LT(seconds_since(started), 2.5);
}

TEST_F(ExecTest, ContextDestroyedWithChildStillRunning) {
  std::optional<ExecResult> result;
  {
    asio::io_context io;
    Pending pending;
    start(io, executor_, pending, "echo $$ > pid; exec sleep 2", std::nullopt, 1);
    while (!pending.result && io.run_one()) {
    }
    result = pending.result;
  }  // the pending reaper goes with the context: no crash, no leak
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stderr_text, "command timed out after 1s");
  int pid = 0;
  std::ifstream(dir_ / "pid") >> pid;
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // left running, not signalled
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(ExecTest, HugeTimeLimitMeansNoDeadline) {
  for (std::uint64_t t : {std::uint64_t{1} << 40, std::uint64_t{9223372036854775807u},
                          std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(t);
    expect_result(run(executor_, "echo ok", std::nullopt, t), 0, "ok\n", "");
  }
}

TEST_F(ExecTest, WorkingDirectory) {
  std::filesystem::create_directory(dir_ / "sub");
  std::string marker = dir_ / "ran";
  std::string command = "pwd -P; touch '" + marker + "'";
  struct Case {
    std::optional<std::string> cwd;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {std::nullopt, 0, dir_.path() + "\n", ""},
      {"", 0, dir_.path() + "\n", ""},
      {"sub", 0, dir_ / "sub\n", ""},
      {dir_ / "sub", 0, dir_ / "sub\n", ""},
      {"..", -1, "", "path \"..\" is outside the working directory"},
      {"/", -1, "", "path \"/\" is outside the working directory"},
      {"missing", -1, "", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("(none)"));
    std::filesystem::remove(marker);
    expect_result(run(executor_, command, c.cwd), c.code, c.out, c.err);
    EXPECT_EQ(std::filesystem::exists(marker), c.code == 0);  // refused: nothing started
  }
}

// The runner may ignore SIGPIPE or block signals; a command must not
// inherit either: `yes | head` ends `yes` by SIGPIPE (status 141), and a
// shell that sends itself SIGTERM dies of it.
TEST_F(ExecTest, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore = {}, saved_pipe;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved_pipe);
  sigset_t term, saved_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &saved_mask);

  auto piped = run(executor_, "(yes; echo \"yes ended $?\" >&2) | head -c 2");
  auto killed = run(executor_, "kill -TERM $$; echo survived");

  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGPIPE, &saved_pipe, nullptr);
  expect_result(piped, 0, "y\n", "yes ended 141\n");
  expect_result(killed, -1, "", "");
}

TEST_F(ExecTest, RefusesNulBytes) {
  // Cut at the NUL, the command would be `touch ran`.
  std::string command("touch ran\0; echo never", 23);
  expect_result(run(executor_, command), -1, "", "Invalid argument (os error 22)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(ExecTest, ShellMissingFromPath) {
  std::string saved = getenv("PATH");
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto r = run(executor_, "true");
  setenv("PATH", saved.c_str(), 1);
  expect_result(r, -1, "", "No such file or directory (os error 2)");
}

TEST_F(ExecTest, ReadsTheRunnersStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  ASSERT_EQ(::write(fds[1], "typed\n", 6), 6);
  ::close(fds[1]);
  auto r = run(executor_, "cat");
  ::dup2(saved, 0);
  ::close(saved);
  expect_result(r, 0, "typed\n", "");
}

TEST_F(ExecTest, ManyCommandsAtOnceWithoutNewThreads) {
  constexpr int kCommands = 200;
  asio::io_context io;
  std::vector<Pending> pending(kCommands);
  pool();  // its threads exist before the burst, as in the runner
  int threads_before = thread_count();
  int threads_during = -1;
  auto started = Clock::now();
  for (int i = 0; i < kCommands; ++i) {
    start(io, executor_, pending[i], "sleep 1; echo " + std::to_string(i));
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(500));
        co_await t.async_wait(asio::use_awaitable);
        threads_during = thread_count();
      },
      asio::detached);
  io.run();

  EXPECT_EQ(threads_during, threads_before);
  double elapsed = seconds_since(started);
  EXPECT_GE(elapsed, 0.9);
  // About a second on an idle machine; one after another would take 200 s.
  // The bound is generous for sanitizers and a loaded machine.
  EXPECT_LT(elapsed, 40.0);
  for (int i = 0; i < kCommands; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pending[i].result);
    expect_result(*pending[i].result, 0, std::to_string(i) + "\n", "");
  }
}

}  // namespace
}  // namespace tovra
