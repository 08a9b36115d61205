#pragma once

// Waking coroutines on one executor when something they wait for may have
// come about: the one way of doing so in the runner.
//
// A Wake has no state of its own: waiters name their condition, and
// whoever may have made it true calls notify(). `until(ready)` checks the
// condition and, while it is false, waits for the next notify(); a check
// and the wait that follows it have no suspension in between, so on one
// thread no notify() is missed. A Latch is a Wake with a flag that, once
// set, stays set: the shutdown signal, the stop signal of one connection's
// tasks, the end of a task that another waits for.
//
// Not thread-safe: use both from the executor's thread. A waiting
// coroutine that is cancelled (for example the losing side of ||) ends
// its wait quietly, without an exception, and learns that its condition
// did not come about; the caller's own handling of cancellation is left
// as it was.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace tovra {

class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor ex)
      : timer_(std::move(ex), std::chrono::steady_clock::time_point::max()) {}

  // Every coroutine waiting now looks at its condition again.
  void notify() { timer_.cancel(); }

  // Completes with true once ready() holds (at once if it already does),
  // or with false when the calling coroutine is cancelled first.
  template <class Ready>
  boost::asio::awaitable<bool> until(Ready ready) {
    while (!ready()) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return true;
  }

 private:
  boost::asio::steady_timer timer_;
};

class Latch {
 public:
  explicit Latch(boost::asio::any_io_executor ex) : wake_(std::move(ex)) {}

  void set() {
    set_ = true;
    wake_.notify();
  }
  bool is_set() const { return set_; }

  // Completes once set() has been called (at once if it already was), or
  // when the calling coroutine is cancelled.
  boost::asio::awaitable<void> wait() { co_await wake_.until([this] { return set_; }); }

 private:
  bool set_ = false;
  Wake wake_;
};

}  // namespace tovra
