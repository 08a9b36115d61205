// Executor::exec: one shell command with a time limit.
//
// The child is started on the worker pool; everything after that happens
// on the calling coroutine's executor: both pipes are read with async
// reads, the exit is awaited through the platform's ChildWaiter, and the
// deadline is a timer raced against the lot. A
// waiting command holds its two pipes, the platform's exit watch and a few
// coroutine frames, no thread and no read buffer.
//
// The Executor is needed only until the child starts. The result is always
// an ExecResult; the call throws only when cancelled, and then leaves the
// child to a detached reaper like a timed-out one.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/budget.h"
#include "core/offload.h"
#include "core/utf8.h"
#include "handlers/executor.h"
#include "platform/beneath.h"
#include "platform/process.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::posix::stream_descriptor;
using boost::system::error_code;

constexpr std::size_t kOutputLimit = 1048576;
constexpr std::size_t kReadChunk = 65536;  // a pipe's default capacity on Linux
constexpr std::size_t kFirstRead = 4096;

ExecResult not_run(std::string reason) { return ExecResult{-1, "", std::move(reason)}; }

// What a read of `n` bytes may add to the answer at most: a control byte
// becomes "\u0001", a byte of an invalid sequence U+FFFD.
constexpr std::size_t kWorstEncoding = 6;

// What `bytes` add to the answer's text, at most.
std::size_t encoded_size(std::string_view bytes) {
  std::size_t n = 0;
  for (unsigned char c : bytes) {
    n += c < 0x20 ? 6 : c >= 0x80 ? 3 : (c == '"' || c == '\\') ? 2 : 1;
  }
  return n;
}

// Keeps the first kOutputLimit bytes of a stream. Reads past the limit go
// to a scratch buffer and are thrown away, so an endless writer costs no
// more than the limit. Read sizes start small and grow with the output, so
// a quiet command holds little.
class CappedOutput {
 public:
  // Where the next read should land.
  asio::mutable_buffer next_buffer() {
    std::size_t size = kept_.size();
    if (size >= kOutputLimit) {
      if (!scratch_) scratch_ = std::make_unique<char[]>(kReadChunk);
      return asio::buffer(scratch_.get(), kReadChunk);
    }
    std::size_t room = std::min({kReadChunk, kOutputLimit - size, std::max(kFirstRead, size)});
    kept_.resize(size + room);
    pending_ = size;
    return asio::buffer(kept_.data() + size, room);
  }

  // Records that `n` bytes arrived in the last buffer; yields what they
  // add to the answer's text.
  std::size_t commit(std::size_t n) {
    if (pending_ == kNone) return 0;
    std::size_t added = encoded_size(std::string_view(kept_).substr(pending_, n));
    kept_.resize(pending_ + n);
    pending_ = kNone;
    return added;
  }
  // True while reads are kept (not thrown away past the limit).
  bool keeping() const { return kept_.size() < kOutputLimit; }

  std::string_view bytes() const { return kept_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::string kept_;
  std::size_t pending_ = kNone;
  std::unique_ptr<char[]> scratch_;
};

// Reads `pipe` to end of file. Yields the read error (operation_aborted
// when cancelled), or success at end of file. No buffer is held while the
// pipe is quiet: wait until it is readable, then read for as long as reads
// fill their buffers. Each kept read is first reserved in `hold` at its
// worst encoded size, then counted at its real one.
awaitable<error_code> drain(stream_descriptor& pipe, CappedOutput& out, BudgetHold* hold) {
  for (;;) {
    auto [wait_error] =
        co_await pipe.async_wait(stream_descriptor::wait_read, asio::as_tuple(use_awaitable));
    if (wait_error) co_return wait_error;
    bool full;
    do {
      std::size_t reserved = 0;
      if (hold && out.keeping()) {
        reserved = std::min(kReadChunk, kOutputLimit) * kWorstEncoding;
        if (!co_await hold->grow(reserved)) co_return asio::error::operation_aborted;
      }
      auto buffer = out.next_buffer();
      auto [ec, n] = co_await pipe.async_read_some(buffer, asio::as_tuple(use_awaitable));
      std::size_t added = out.commit(n);
      if (hold) hold->set(hold->bytes() - reserved + added);
      if (ec == asio::error::eof) co_return error_code();
      if (ec) co_return ec;
      full = n == buffer.size();
    } while (full);
  }
}

struct Finished {
  error_code out_error;
  error_code err_error;
  Result<ExitStatus> status;
};

// Both pipes at end of file and the child reaped.
awaitable<Finished> run_to_end(stream_descriptor& out_pipe, CappedOutput& out,
                               stream_descriptor& err_pipe, CappedOutput& err,
                               ChildWaiter& waiter, BudgetHold* hold) {
  using namespace asio::experimental::awaitable_operators;
  auto [out_error, err_error, status] =
      co_await (drain(out_pipe, out, hold) && drain(err_pipe, err, hold) && waiter.wait());
  co_return Finished{out_error, err_error, std::move(status)};
}

std::string error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return os_error_text(ec.value());
  return ec.message();
}

ExecResult outcome(const Finished& f, const CappedOutput& out, const CappedOutput& err) {
  if (f.out_error) return not_run(error_text(f.out_error));
  if (f.err_error) return not_run(error_text(f.err_error));
  if (!f.status) return not_run(f.status.error());
  int code = f.status->signal != 0 ? -1 : f.status->code;
  return ExecResult{code, truncate_bytes(out.bytes(), kOutputLimit),
                    truncate_bytes(err.bytes(), kOutputLimit)};
}

// Hands the pipes' read ends to the reactor. On failure the ends not yet
// taken over stay with their UniqueFd and close with it.
error_code adopt(stream_descriptor& out_pipe, UniqueFd& out_fd, stream_descriptor& err_pipe,
                 UniqueFd& err_fd) {
  error_code ec;
  out_pipe.assign(out_fd.get(), ec);
  if (ec) return ec;
  out_fd.release();
  err_pipe.assign(err_fd.get(), ec);
  if (ec) return ec;
  err_fd.release();
  return ec;
}

// Now plus `seconds`, or nullopt when that instant is past what the clock
// can hold: no deadline.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Runs the child to its end, or to the deadline when that comes first.
awaitable<ExecResult> supervise(stream_descriptor& out_pipe, stream_descriptor& err_pipe,
                                ChildWaiter& waiter, std::uint64_t timeout_seconds,
                                BudgetHold* hold) {
  CappedOutput out, err;
  auto deadline = deadline_after(timeout_seconds);
  if (!deadline) {
    auto f = co_await run_to_end(out_pipe, out, err_pipe, err, waiter, hold);
    co_return outcome(f, out, err);
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto first = co_await (run_to_end(out_pipe, out, err_pipe, err, waiter, hold) ||
                         timer.async_wait(use_awaitable));
  if (first.index() == 0) co_return outcome(std::get<0>(first), out, err);
  co_return not_run(fmt::format("command timed out after {}s", timeout_seconds));
}

// The commands that run, for running_commands().
struct Running {
  std::mutex lock;
  std::set<int> pids;
};
Running& running() {
  static Running* r = new Running;  // never destroyed: reapers may run at exit
  return *r;
}

// Counts a started command as running until it is reaped.
struct RunningCommand {
  explicit RunningCommand(int pid) : pid(pid) {
    std::lock_guard g(running().lock);
    running().pids.insert(pid);
  }
  ~RunningCommand() {
    std::lock_guard g(running().lock);
    running().pids.erase(pid);
  }
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;
  int pid;
};

// Waits for a child nobody is interested in any more, so that it does not
// linger as a zombie once it ends. Owned by the io_context: destroyed
// unfinished if the context goes away first.
awaitable<void> reap_later(std::unique_ptr<ChildWaiter> waiter,
                           std::unique_ptr<RunningCommand> /*counted until reaped*/) {
  co_await waiter->wait();
}

}  // namespace

std::vector<int> running_commands() {
  std::lock_guard g(running().lock);
  return {running().pids.begin(), running().pids.end()};
}

awaitable<ExecResult> Executor::exec(asio::thread_pool& pool, std::string command,
                                     std::optional<std::string> cwd,
                                     std::uint64_t timeout_seconds, BudgetHold* hold) const {
  // Resolving the directory and starting the child block for milliseconds
  // (the new process is loaded before the call returns), so they run on the
  // pool: a burst of commands neither stalls the I/O thread nor starts one
  // child at a time. `this` is used only there, so the Executor need not
  // outlive that first wait.
  auto start = [this, &command, &cwd]() -> Result<ShellChild> {
    if (!cwd || cwd->empty()) return spawn_shell(command, work_dir_);
    // The child starts in the directory that was checked, by descriptor.
    auto dir = confine_.open(-1, *cwd, kLookupDirFlags);
    if (!dir) {
      const PathFailure& f = dir.error();
      return fail(f.outside ? path_failure_text(*cwd, f, {}) : os_error_text(f.err));
    }
    return spawn_shell(command, dir->get());
  };  // named first: see offload()
  auto child = co_await offload(pool, std::move(start));
  if (!child) co_return not_run(std::move(child.error()));

  auto ex = co_await asio::this_coro::executor;
  auto counted = std::make_unique<RunningCommand>(child->pid);
  std::unique_ptr<ChildWaiter> waiter = make_child_waiter(ex, child->pid);
  stream_descriptor out_pipe(ex), err_pipe(ex);
  std::optional<ExecResult> result;
  std::exception_ptr cancelled;
  if (error_code ec = adopt(out_pipe, child->stdout_pipe, err_pipe, child->stderr_pipe)) {
    result = not_run(error_text(ec));
  } else {
    try {
      result = co_await supervise(out_pipe, err_pipe, *waiter, timeout_seconds, hold);
    } catch (...) {
      cancelled = std::current_exception();
    }
  }

  // A child that has not been reaped (time limit, cancellation) runs on
  // unobserved; our pipe ends close when this frame ends.
  if (!waiter->done()) {
    asio::co_spawn(ex, reap_later(std::move(waiter), std::move(counted)), asio::detached);
  }
  if (cancelled) std::rethrow_exception(cancelled);
  co_return std::move(*result);
}

}  // namespace tovra
