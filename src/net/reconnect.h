#pragma once

// The wait between connection attempts: exponential backoff in seconds,
// capped at one minute, with a quarter of jitter either way and never less
// than one second. Used only by the connect loop, on the I/O thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace tovra {

class Latch;

// The delay for a given attempt count and a random fraction r in [0, 1).
std::chrono::nanoseconds backoff_delay(std::uint32_t attempt, double r);

class Reconnector {
 public:
  // The next delay; advances the attempt count.
  std::chrono::nanoseconds next_delay();
  void reset() { attempt_ = 0; }
  std::uint32_t attempt() const { return attempt_; }

  // Sleeps the next delay. True when it passed, false as soon as `shutdown`
  // is set (the count advances either way).
  boost::asio::awaitable<bool> wait(Latch& shutdown);

 private:
  std::uint32_t attempt_ = 0;
};

}  // namespace tovra
