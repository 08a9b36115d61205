#pragma once

// Paces synthetic input for an application that reads it at its own speed.
// A Wayland compositor disconnects a client whose socket stays full, so
// events must never go out faster than the slowest application reads them:
// a burst of at most `burst` units at once, then `per_second` units a
// second on average. Pure; the caller gives the time. One thread at a time.

#include <chrono>
#include <cstddef>

namespace tovra {

class InputPacer {
 public:
  using Clock = std::chrono::steady_clock;

  InputPacer(double per_second, std::size_t burst) : per_second_(per_second), burst_(burst) {}

  // How many units may go at `now` (0 to burst).
  std::size_t allowed(Clock::time_point now) const;
  // Records `units` sent at `now` (more than allowed() only for a unit
  // that cannot be split).
  void spend(std::size_t units, Clock::time_point now);
  // How long from `now` until `units` (at most burst) may go.
  std::chrono::milliseconds wait_for(std::size_t units, Clock::time_point now) const;

 private:
  std::chrono::nanoseconds cost(double units) const;

  double per_second_;
  std::size_t burst_;
  // When everything spent so far has been read, at the paced rate.
  Clock::time_point read_by_{};
};

}  // namespace tovra
