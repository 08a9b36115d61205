// Terminal sessions: create, input, resize, close, and the reader and exit
// watch of each session, all on the I/O executor.

#include "handlers/pty.h"

#include <errno.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

#include "core/base64.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/offload.h"
#include "core/utf8.h"
#include "platform/pty.h"

namespace tovra {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kEventOverhead = 64;  // counted per queued event besides its bytes
constexpr std::chrono::milliseconds kCloseCheckInterval{50};
constexpr int kCloseChecks = 5;
constexpr std::string_view kLogTarget = "tovra_runner::executor::pty";

// Wakes the coroutines that wait on it so that they look again at what
// they wait for. Single-threaded: check, then wait, with no suspension in
// between, and no wake-up is missed.
class Wake {
 public:
  explicit Wake(asio::any_io_executor ex)
      : timer_(std::move(ex), std::chrono::steady_clock::time_point::max()) {}
  void notify() { timer_.cancel(); }
  awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(use_awaitable)); }

 private:
  asio::steady_timer timer_;
};

std::string error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return os_error_text(ec.value());
  return ec.message();
}

// Reaps a child nobody else waits for.
awaitable<void> reap(std::unique_ptr<ChildWaiter> waiter) { (void)co_await waiter->wait(); }

}  // namespace

// One live terminal: its program, the master side of its terminal and the
// state its reader, writers and exit watch share.
class PtySession {
 public:
  PtySession(asio::any_io_executor io, std::string id, int pid)
      : id(std::move(id)),
        pid(pid),
        master(io),
        waiter(make_child_waiter(io, pid)),
        exited(io),
        drained(io),
        write_turn(io, 1) {}

  const std::string id;
  const int pid;
  asio::posix::stream_descriptor master;
  std::unique_ptr<ChildWaiter> waiter;
  std::optional<Result<ExitStatus>> exit;  // set once the program is reaped
  Wake exited;
  // Undelivered output; the reader pauses at the limit.
  std::size_t undelivered = 0;
  bool paused = false;
  Wake drained;
  // Writers take turns, in the order they asked, through this one slot.
  asio::experimental::channel<void(error_code)> write_turn;
};

std::string pty_event_text(const PtyEvent& event) {
  std::string out;
  if (event.kind == PtyEvent::Kind::kOutput) {
    std::string data = base64_encode(event.data);
    out.reserve(data.size() + event.session_id.size() + 64);
    out += R"({"payload":{"data":")";
    out += data;
    out += R"(","session_id":)";
    json::write_string(out, event.session_id);
    out += R"(},"type":"pty_output"})";
  } else {
    out += R"({"payload":{"exit_code":)";
    out += std::to_string(event.exit_code);
    out += R"(,"session_id":)";
    json::write_string(out, event.session_id);
    out += R"(},"type":"pty_exit"})";
  }
  return out;
}

std::int32_t pty_exit_code(const Result<ExitStatus>& status) {
  if (!status) return -1;
  return status->signal == 0 && status->code == 0 ? 0 : 1;
}

PtyManager::PtyManager(asio::any_io_executor io, asio::thread_pool& pool, std::string work_dir)
    : io_(io),
      pool_(pool),
      work_dir_(std::move(work_dir)),
      event_wake_(io, std::chrono::steady_clock::time_point::max()) {}

PtyManager::~PtyManager() = default;

std::string PtyManager::choose_program(const PtyCreatePayload& payload) const {
  if (payload.command && !payload.command->empty()) return *payload.command;
  const char* shell = ::getenv("SHELL");
  if (shell && *shell && is_valid_utf8(shell)) return shell;
  return "/bin/sh";
}

awaitable<Result<void>> PtyManager::create(PtyCreatePayload payload) {
  std::string id = std::move(payload.session_id);
  auto exists = [&] { return fail(fmt::format("session {} already exists", id)); };
  if (sessions_.contains(id)) co_return exists();

  TermSize size{payload.rows ? payload.rows : std::uint16_t{24},
                payload.cols ? payload.cols : std::uint16_t{80}};
  std::string program = choose_program(payload);
  struct Started {
    UniqueFd master;
    int pid = -1;
  };
  auto start = [size, command = PtyCommand{program, std::move(payload.args),
                                           work_dir_}]() -> Result<Started> {
    auto pair = open_pty(size);
    if (!pair) return fail(fmt::format("open pty: {}", pair.error()));
    auto pid = spawn_on_pty(*pair, command);
    if (!pid) return fail(fmt::format("spawn pty: {}", pid.error()));
    // The pair's master goes with the session; the slave was only ever
    // open in the child.
    return Started{std::move(pair->master), *pid};
  };  // named first: see offload()
  auto started = co_await offload(pool_, std::move(start));
  if (!started) co_return fail(std::move(started.error()));

  auto session = std::make_shared<PtySession>(io_, id, started->pid);
  error_code ec;
  session->master.assign(started->master.get(), ec);
  if (!ec) {
    started->master.release();
    session->master.non_blocking(true, ec);
  }
  // Two creates of one id may both have got this far; the later one loses.
  bool lost = !ec && sessions_.contains(id);
  if (ec || lost) {
    ::kill(session->pid, SIGKILL);
    asio::co_spawn(io_, reap(std::move(session->waiter)), asio::detached);
    if (lost) co_return exists();
    co_return fail(fmt::format("clone reader: {}", error_text(ec)));
  }

  sessions_.emplace(id, session);
  auto self = shared_from_this();
  asio::co_spawn(io_, self->watch_exit(session), asio::detached);
  asio::co_spawn(io_, self->read_loop(session), asio::detached);
  logger(kLogTarget)->info("PTY session {} started: {}", id, program);
  co_return Result<void>{};
}

awaitable<Result<void>> PtyManager::input(std::string session_id, std::string data) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) co_return fail(fmt::format("session {} not found", session_id));
  std::shared_ptr<PtySession> s = it->second;
  auto bytes = base64_decode(data);
  if (!bytes) co_return fail(fmt::format("decode input: {}", bytes.error()));
  if (bytes->empty()) co_return Result<void>{};

  // Waits while another write to this session is under way.
  co_await s->write_turn.async_send(error_code{}, use_awaitable);
  auto [ec, n] =
      co_await asio::async_write(s->master, asio::buffer(*bytes), asio::as_tuple(use_awaitable));
  s->write_turn.try_receive([](error_code) {});
  if (ec) co_return fail(fmt::format("write input: {}", error_text(ec)));
  co_return Result<void>{};
}

Result<void> PtyManager::resize(const std::string& session_id, std::uint16_t cols,
                                std::uint16_t rows) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return fail(fmt::format("session {} not found", session_id));
  auto r = resize_pty(it->second->master.native_handle(), TermSize{rows, cols});
  if (!r) return fail(fmt::format("resize pty: {}", r.error()));
  return {};
}

awaitable<Result<void>> PtyManager::close(std::string session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) co_return fail(fmt::format("session {} not found", session_id));
  std::shared_ptr<PtySession> s = std::move(it->second);
  sessions_.erase(it);

  // Until the exit watch has reaped it, the pid is still this program's.
  if (!s->exit) ::kill(s->pid, SIGHUP);
  asio::steady_timer pause(io_);
  for (int check = 1; check < kCloseChecks && !s->exit; ++check) {
    pause.expires_after(kCloseCheckInterval);
    co_await (s->exited.wait() || pause.async_wait(asio::as_tuple(use_awaitable)));
  }
  if (!s->exit) ::kill(s->pid, SIGKILL);
  logger(kLogTarget)->info("PTY session {} closed", session_id);
  co_return Result<void>{};
}

std::vector<std::string> PtyManager::list_sessions() const {
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, _] : sessions_) ids.push_back(id);
  return ids;
}

void PtyManager::push(const std::shared_ptr<PtySession>& session, PtyEvent event) {
  std::size_t cost = event.data.size() + kEventOverhead;
  session->undelivered += cost;
  events_.push_back(Queued{std::move(event), session, cost});
  event_wake_.cancel();
}

void PtyManager::pop_event() {
  Queued q = std::move(events_.front());
  events_.pop_front();
  auto s = q.from.lock();
  if (!s) return;
  s->undelivered -= q.cost;
  if (s->paused && s->undelivered <= kUndeliveredLimit / 2) s->drained.notify();
}

awaitable<void> PtyManager::event_ready() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (events_.empty()) {
    co_await event_wake_.async_wait(asio::as_tuple(use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

awaitable<void> PtyManager::watch_exit(std::shared_ptr<PtySession> s) {
  s->exit = co_await s->waiter->wait();
  s->exited.notify();
}

awaitable<void> PtyManager::read_loop(std::shared_ptr<PtySession> s) {
  auto self = shared_from_this();
  OutputCoalescer coalescer;
  std::unique_ptr<char[]> buffer;  // held only while output is pending
  asio::steady_timer due(io_);
  auto flush = [&] {
    if (coalescer.pending() == 0) return;
    push(s, PtyEvent{PtyEvent::Kind::kOutput, s->id, std::string(buffer.get(), coalescer.pending()),
                     0});
    coalescer.flushed();
  };

  const int fd = s->master.native_handle();
  bool open = true;
  while (open) {
    if (s->undelivered >= kUndeliveredLimit) {
      flush();
      s->paused = true;
      co_await s->drained.wait();
      s->paused = false;
      continue;
    }
    if (coalescer.pending() == 0) {
      buffer.reset();  // an idle session holds no buffer
      auto [ec] = co_await s->master.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(use_awaitable));
      if (ec) break;
    } else {
      due.expires_at(coalescer.due());
      auto woke = co_await (s->master.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(use_awaitable)) ||
                            due.async_wait(asio::as_tuple(use_awaitable)));
      if (woke.index() == 1) {
        flush();
        continue;
      }
      if (std::get<0>(std::get<0>(woke))) break;
    }
    // Take what is there, up to one event's worth.
    if (!buffer) buffer = std::make_unique<char[]>(OutputCoalescer::kMaxEvent);
    while (true) {
      ssize_t n = ::read(fd, buffer.get() + coalescer.pending(), coalescer.room());
      if (n > 0) {
        if (coalescer.add(static_cast<std::size_t>(n), OutputCoalescer::Clock::now())) {
          flush();
          break;  // let other work run before reading on
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      open = false;  // end of file, EIO once the slave is closed, or a read error
      break;
    }
  }
  flush();

  // Writers still waiting on a terminal nobody reads would wait forever.
  error_code ignored;
  s->master.cancel(ignored);
  while (!s->exit) co_await s->exited.wait();
  std::int32_t code = pty_exit_code(*s->exit);
  // Only this session's own entry: the id may belong to a new one by now.
  if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s)
    sessions_.erase(it);
  push(s, PtyEvent{PtyEvent::Kind::kExit, s->id, {}, code});
}

}  // namespace tovra
