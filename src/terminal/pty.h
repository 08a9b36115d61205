#pragma once

// Interactive terminals. The PtyManager is the registry of terminal
// sessions; it is made once, with the client, and outlives connections.
// Each session runs a program on a pseudo-terminal; what the program
// writes comes back as "pty_output" events and its end as one "pty_exit",
// through the manager's event queue, which one forwarder per connection
// drains in order. Events raised while no connection is up wait there.
//
// No thread per session: a session's master is read on the I/O executor
// when it becomes readable, small output waits 16 ms on a timer for more
// to join it, and the program's exit is watched by a ChildWaiter. Output
// is undelivered until its frame has been handed to a connection's socket;
// a session whose undelivered output passes kUndeliveredLimit bytes, or any
// session while the process's memory budget is full (the undelivered
// output of all sessions counts in it), is not read until some of it has
// gone, so its program blocks on its writes like one on a paused terminal;
// nothing is dropped.
//
// Threading: construct on, and call every member from, the I/O executor's
// thread. Errors: the failure texts of the requests ("session x not
// found", "spawn pty: ...").

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/budget.h"
#include "core/error.h"
#include "core/protocol.h"
#include "core/wake.h"
#include "platform/process.h"

namespace tovra {

// What a session's reader emits.
struct PtyEvent {
  enum class Kind { kOutput, kExit };
  Kind kind = Kind::kOutput;
  std::string session_id;
  std::string data;            // kOutput: the raw terminal bytes (sent as base64)
  std::int32_t exit_code = 0;  // kExit
};

// The event's wire text: {"payload":{"data":..,"session_id":..},"type":"pty_output"}
// or {"payload":{"exit_code":..,"session_id":..},"type":"pty_exit"}.
std::string pty_event_text(const PtyEvent& event);

// 0 when the program exited with status 0; 1 for any other status or a
// signal; -1 when waiting for it failed.
std::int32_t pty_exit_code(const Result<ExitStatus>& status);

// When a reader's pending output goes out: at once when 16,384 bytes or
// more are pending, else 16 ms after the first of them was read. An event
// carries at most 32,768 bytes, so a read takes at most room() bytes.
class OutputCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEvent = 32768;
  static constexpr std::size_t kFlushAt = 16384;
  static constexpr std::chrono::milliseconds kDelay{16};

  // Records `n` bytes read at `now`; true when they must go out now.
  bool add(std::size_t n, Clock::time_point now) {
    if (pending_ == 0) due_ = now + kDelay;
    pending_ += n;
    return pending_ >= kFlushAt;
  }
  std::size_t pending() const { return pending_; }
  std::size_t room() const { return kMaxEvent - pending_; }
  // When the pending bytes are due; meaningful while pending() > 0.
  Clock::time_point due() const { return due_; }
  void flushed() { pending_ = 0; }

 private:
  std::size_t pending_ = 0;
  Clock::time_point due_{};
};

class PtySession;

class PtyManager : public std::enable_shared_from_this<PtyManager> {
 public:
  // Undelivered output a session may hold before its reader pauses.
  static constexpr std::size_t kUndeliveredLimit = 4 << 20;

  // Sessions start in `work_dir`. Programs are started on `pool`, which
  // must outlive the manager, as must `budget` when given. Sessions started
  // and closed are logged at info level on "tovra_runner::executor::pty".
  PtyManager(boost::asio::any_io_executor io, boost::asio::thread_pool& pool, std::string work_dir,
             Budget* budget = nullptr);
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  boost::asio::awaitable<Result<void>> create(PtyCreatePayload payload);
  // Writes the base64 `data` to the session's terminal; writes to one
  // session go out whole, in the order the calls were made.
  boost::asio::awaitable<Result<void>> input(std::string session_id, std::string data);
  Result<void> resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  // Removes the session and ends its program: SIGHUP, then SIGKILL if it
  // has not ended within about 200 ms; then closes the terminal, which
  // hangs up whatever else holds it. The session's last output and its
  // "pty_exit" are queued before this returns, and nothing of it after.
  boost::asio::awaitable<Result<void>> close(std::string session_id);
  // The live sessions' ids, in no defined order.
  std::vector<std::string> list_sessions() const;
  // The live sessions' programs, by pid.
  std::vector<int> program_pids() const;

  // The event queue, for the forwarder. An event stays queued, and counts
  // as undelivered, until its frame has been handed to the socket:
  // next_event() is the first event not handed on yet (null when there is
  // none); hand_on() marks it handed and yields its ticket; written(ticket)
  // releases it and every event before it; take_back() makes the handed
  // events that were not written the next to go, in their order, ahead of
  // everything newer (a connection's end: they go out over the next one).
  const PtyEvent* next_event() const;
  std::uint64_t hand_on();
  void written(std::uint64_t ticket);
  struct TakenBack {
    std::size_t events = 0;
    std::size_t bytes = 0;  // terminal output among them
  };
  TakenBack take_back();
  // Completes once next_event() is not null (at once if so); cancellable.
  boost::asio::awaitable<void> event_ready();

 private:
  struct Queued {
    PtyEvent event;
    std::weak_ptr<PtySession> from;  // whose undelivered count it adds to
    std::size_t cost = 0;
  };
  void release_front();
  boost::asio::awaitable<void> read_loop(std::shared_ptr<PtySession> session);
  boost::asio::awaitable<void> watch_exit(std::shared_ptr<PtySession> session);
  void push(PtySession& session, PtyEvent event);
  // Queues the session's pending output.
  void flush(PtySession& session);
  // Queues the session's pending output and its "pty_exit" with `code`,
  // closes its master and removes it from the registry: once only.
  void end(const std::shared_ptr<PtySession>& session, std::int32_t code);
  std::string choose_program(const PtyCreatePayload& payload) const;

  boost::asio::any_io_executor io_;
  boost::asio::thread_pool& pool_;
  std::string work_dir_;
  Budget* budget_;
  // The undelivered output of every session, in the budget.
  BudgetHold undelivered_;
  std::size_t undelivered_bytes_ = 0;
  std::unordered_map<std::string, std::shared_ptr<PtySession>> sessions_;
  // events_[i] has the ticket first_ticket_ + i; those before next_ticket_
  // have been handed on.
  std::deque<Queued> events_;
  std::uint64_t first_ticket_ = 0;
  std::uint64_t next_ticket_ = 0;
  Wake event_wake_;
};

}  // namespace tovra
