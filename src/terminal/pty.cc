// Terminal sessions: create, input, resize, close, and the reader and exit
// watch of each session, all on the I/O executor.

#include "terminal/pty.h"

#include <fmt/format.h>
#include <stdlib.h>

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
#include "core/record.h"
#include "core/logging.h"
#include "core/text.h"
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
// How long close waits for a killed program to be reaped.
constexpr std::chrono::milliseconds kReapAfterKill{1000};
constexpr std::string_view kLogTarget = "tovra_runner::executor::pty";

std::string error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return os_error_text(ec.value());
  return ec.message();
}

// Reaps a child nobody else waits for.
awaitable<void> reap(std::unique_ptr<ChildWaiter> waiter) { (void)co_await waiter->wait(); }

}  // namespace

// One terminal: its program, the master side of its terminal and the
// state its reader, writers, exit watch and close share.
class PtySession : public std::enable_shared_from_this<PtySession> {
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
  // Set once the session's "pty_exit" is queued: nothing of it is queued
  // after that, and its reader stops.
  bool ended = false;
  // Output read and not yet queued (the reader's buffer is held only
  // while some is pending).
  OutputCoalescer coalescer;
  std::unique_ptr<char[]> buffer;
  // Undelivered output; the reader pauses at the limit.
  std::size_t undelivered = 0;
  bool paused = false;
  Wake drained;
  // Writers take turns, in the order they asked, through this one slot.
  asio::experimental::channel<void(error_code)> write_turn;
};

std::string pty_event_text(const PtyEvent& event) {
  if (event.kind == PtyEvent::Kind::kOutput) {
    return json::write(make_event(
        "pty_output", record::encode(PtyOutputEvent{event.session_id, base64_encode(event.data)})));
  }
  return json::write(
      make_event("pty_exit", record::encode(PtyExitEvent{event.session_id, event.exit_code})));
}

std::int32_t pty_exit_code(const Result<ExitStatus>& status) {
  if (!status) return -1;
  return status->signal == 0 && status->code == 0 ? 0 : 1;
}

PtyManager::PtyManager(asio::any_io_executor io, asio::thread_pool& pool, std::string work_dir,
                       Budget* budget)
    : io_(io),
      pool_(pool),
      work_dir_(std::move(work_dir)),
      budget_(budget),
      event_wake_(io) {
  if (budget_) undelivered_ = BudgetHold(*budget_);
}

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
    kill_program(session->pid);
    asio::co_spawn(io_, reap(std::move(session->waiter)), asio::detached);
    if (lost) co_return exists();
    co_return fail(fmt::format("clone reader: {}", error_text(ec)));
  }

  sessions_.emplace(id, session);
  auto self = shared_from_this();
  asio::co_spawn(io_, self->watch_exit(session), asio::detached);
  asio::co_spawn(io_, self->read_loop(session), asio::detached);
  logger(kLogTarget)
      ->info("PTY session {} started: {}", quote_cut(id, 200), quote_cut(program, 1000));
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
  auto reaped = [&] { return s->exit.has_value() || s->ended; };
  if (!reaped()) hang_up_program(s->pid);
  asio::steady_timer pause(io_);
  for (int check = 1; check < kCloseChecks && !reaped(); ++check) {
    pause.expires_after(kCloseCheckInterval);
    co_await (s->exited.until(reaped) || pause.async_wait(asio::as_tuple(use_awaitable)));
  }
  if (!reaped()) {
    kill_program(s->pid);
    pause.expires_after(kReapAfterKill);
    co_await (s->exited.until(reaped) || pause.async_wait(asio::as_tuple(use_awaitable)));
  }
  // Whatever else holds the terminal (a job that ignores the hangup, the
  // background jobs of a shell) is hung up with it, and nothing of this
  // session comes after its "pty_exit": not under a new session of its id.
  end(s, s->exit ? pty_exit_code(*s->exit) : 1);  // killed, if not yet reaped
  logger(kLogTarget)->info("PTY session {} closed", quote_cut(session_id, 200));
  co_return Result<void>{};
}

void PtyManager::flush(PtySession& s) {
  if (s.coalescer.pending() == 0) return;
  std::string data(s.buffer.get(), s.coalescer.pending());
  s.coalescer.flushed();
  push(s, PtyEvent{PtyEvent::Kind::kOutput, s.id, std::move(data), 0});
}

void PtyManager::end(const std::shared_ptr<PtySession>& s, std::int32_t code) {
  if (s->ended) return;
  flush(*s);
  s->ended = true;
  // The reader, and writers still waiting on the terminal, stop; closing
  // the master hangs up every holder of the slave.
  error_code ignored;
  s->master.close(ignored);
  s->drained.notify();
  s->exited.notify();
  // Only this session's own entry: the id may belong to a new one by now.
  if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s)
    sessions_.erase(it);
  push(*s, PtyEvent{PtyEvent::Kind::kExit, s->id, {}, code});
}

std::vector<int> PtyManager::program_pids() const {
  std::vector<int> pids;
  for (const auto& [_, s] : sessions_) pids.push_back(s->pid);
  return pids;
}

std::vector<std::string> PtyManager::list_sessions() const {
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, _] : sessions_) ids.push_back(id);
  return ids;
}

void PtyManager::push(PtySession& session, PtyEvent event) {
  std::size_t cost = event.data.size() + kEventOverhead;
  session.undelivered += cost;
  undelivered_bytes_ += cost;
  undelivered_.set(undelivered_bytes_);
  events_.push_back(Queued{std::move(event), session.weak_from_this(), cost});
  event_wake_.notify();
}

const PtyEvent* PtyManager::next_event() const {
  std::uint64_t i = next_ticket_ - first_ticket_;
  return i < events_.size() ? &events_[i].event : nullptr;
}

std::uint64_t PtyManager::hand_on() { return next_ticket_++; }

void PtyManager::written(std::uint64_t ticket) {
  while (!events_.empty() && first_ticket_ <= ticket) release_front();
}

PtyManager::TakenBack PtyManager::take_back() {
  TakenBack back;
  for (; next_ticket_ > first_ticket_; --next_ticket_) {
    ++back.events;
    back.bytes += events_[next_ticket_ - first_ticket_ - 1].event.data.size();
  }
  return back;
}

void PtyManager::release_front() {
  Queued q = std::move(events_.front());
  events_.pop_front();
  if (next_ticket_ == first_ticket_) ++next_ticket_;  // taken back meanwhile
  ++first_ticket_;
  undelivered_bytes_ -= q.cost;
  undelivered_.set(undelivered_bytes_);
  auto s = q.from.lock();
  if (!s) return;
  s->undelivered -= q.cost;
  if (s->paused && s->undelivered <= kUndeliveredLimit / 2) s->drained.notify();
}

awaitable<void> PtyManager::event_ready() {
  co_await event_wake_.until([this] { return next_event() != nullptr; });
}

awaitable<void> PtyManager::watch_exit(std::shared_ptr<PtySession> s) {
  s->exit = co_await s->waiter->wait();
  s->exited.notify();
}

awaitable<void> PtyManager::read_loop(std::shared_ptr<PtySession> s) {
  auto self = shared_from_this();
  asio::steady_timer due(io_);
  auto& coalescer = s->coalescer;
  bool open = true;
  while (open && !s->ended) {
    if (s->undelivered >= kUndeliveredLimit || (budget_ && budget_->full())) {
      flush(*s);
      s->paused = true;
      auto resume = [&] {
        return s->ended ||
               (s->undelivered <= kUndeliveredLimit / 2 && !(budget_ && budget_->full()));
      };
      if (budget_) {
        co_await (s->drained.until(resume) || budget_->wake().until(resume));
      } else {
        co_await s->drained.until(resume);
      }
      s->paused = false;
      continue;
    }
    if (coalescer.pending() == 0) {
      s->buffer.reset();  // an idle session holds no buffer
      auto [ec] = co_await s->master.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(use_awaitable));
      if (ec || s->ended) break;
    } else {
      due.expires_at(coalescer.due());
      auto woke = co_await (s->master.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(use_awaitable)) ||
                            due.async_wait(asio::as_tuple(use_awaitable)));
      if (s->ended) break;
      if (woke.index() == 1) {
        flush(*s);
        continue;
      }
      if (std::get<0>(std::get<0>(woke))) break;
    }
    // Take what is there, up to one event's worth.
    if (!s->buffer) s->buffer = std::make_unique<char[]>(OutputCoalescer::kMaxEvent);
    while (true) {
      auto n = read_pty(s->master.native_handle(), s->buffer.get() + coalescer.pending(),
                        coalescer.room());
      if (!n) {
        open = false;  // end of file, EIO once the slave is closed, or a read error
        break;
      }
      if (*n == 0) break;
      if (coalescer.add(*n, OutputCoalescer::Clock::now())) {
        flush(*s);
        break;  // let other work run before reading on
      }
    }
  }
  if (s->ended) co_return;  // closed: close has queued its end
  flush(*s);

  // Writers still waiting on a terminal nobody reads would wait forever.
  error_code ignored;
  s->master.cancel(ignored);
  co_await s->exited.until([&] { return s->exit.has_value() || s->ended; });
  if (s->ended) co_return;
  end(s, pty_exit_code(*s->exit));
}

}  // namespace tovra
