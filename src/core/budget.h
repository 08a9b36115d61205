#pragma once

// The process's one memory budget: the bytes that what the server asked
// for may hold at once. Requests hold their message, then their answer as
// it grows (a command's output as it arrives, encoded); answers hold their
// text until the writer has handed it to the socket; terminals hold their
// undelivered output. Whoever would go past the limit waits instead: the
// message loop stops reading, a command's pipe is not read (its program
// blocks on its writes), a terminal is not read. Nothing is dropped.
//
// Progress. Waiting holders could all wait on one another (each command
// holds half its output and needs the rest). So when nothing fits, the
// oldest waiter may go past the limit: it takes the overdraft, which one
// holder at a time may have, and keeps it until it has let go of all it
// holds. The budget is thus exceeded by at most one holder's worth (one
// answer), and that holder can always finish.
//
// Made with make_shared: holds keep their budget alive.
// Threading: one executor; every call from its thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "core/wake.h"

namespace tovra {

inline constexpr std::size_t kBudgetBytes = 96u << 20;

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  explicit Budget(boost::asio::any_io_executor ex, std::size_t limit = kBudgetBytes)
      : limit_(limit), wake_(std::move(ex)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::size_t used() const { return used_; }
  std::size_t limit() const { return limit_; }
  // True while nothing more may be taken without waiting.
  bool full() const { return used_ >= limit_; }
  // Completes once the budget is not full; false when the caller was
  // cancelled first.
  boost::asio::awaitable<bool> room() {
    return wake_.until([this] { return !full(); });
  }
  // Notified whenever bytes are given back.
  Wake& wake() { return wake_; }

  // Called (on this thread) when use falls back under a sixteenth of the
  // limit after it had passed a quarter: the moment to hand freed memory
  // back to the system.
  void on_drained(std::function<void()> fn) { on_drained_ = std::move(fn); }

 private:
  friend class BudgetHold;
  void change(std::size_t from, std::size_t to);

  std::size_t limit_;
  std::size_t used_ = 0;
  std::uint64_t next_holder_ = 1;
  std::uint64_t overdraft_ = 0;     // the holder that may exceed the limit
  std::set<std::uint64_t> waiting_;  // holders in grow(), oldest first
  bool high_ = false;
  std::function<void()> on_drained_;
  Wake wake_;
};

// One holder's share of a Budget. Move-only; gives back what it holds (and
// the overdraft) when it goes. Holders are ordered by when they were made.
class BudgetHold {
 public:
  BudgetHold() = default;
  // Takes `bytes` at once, whatever the budget holds: for what is in
  // memory already (a message just read).
  explicit BudgetHold(Budget& budget, std::size_t bytes = 0);
  BudgetHold(BudgetHold&& other) noexcept;
  BudgetHold& operator=(BudgetHold&& other) noexcept;
  ~BudgetHold() { release(); }

  explicit operator bool() const { return budget_ != nullptr; }
  std::size_t bytes() const { return bytes_; }

  // Holds `bytes` from now on, at once (more or less than before).
  void set(std::size_t bytes);
  // Waits until `more` bytes fit (or this holder may take the overdraft),
  // then holds them too. False, holding nothing more, when cancelled. An
  // empty hold adds nothing and does not wait.
  boost::asio::awaitable<bool> grow(std::size_t more);
  // Gives back everything, the overdraft too; the hold is empty after.
  void release();

 private:
  std::shared_ptr<Budget> budget_;
  std::uint64_t id_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace tovra
