#pragma once

// A one-way latch that coroutines on one executor can wait for: the
// shutdown signal of the client, and the stop signal of one connection's
// tasks. Once set it stays set, and every wait — also one that starts
// later — completes at once. Not thread-safe: use it from the I/O thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace tovra {

class Latch {
 public:
  explicit Latch(boost::asio::any_io_executor ex)
      : timer_(std::move(ex), std::chrono::steady_clock::time_point::max()) {}

  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }

  // Completes once set() has been called (at once if it already was).
  // Cancelling the wait (for example when racing it with ||) is harmless.
  boost::asio::awaitable<void> wait() {
    // A cancelled wait just ends (no exception: it is the usual way out
    // when raced against something else).
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    while (!set_) {
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    }
  }

 private:
  bool set_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace tovra
