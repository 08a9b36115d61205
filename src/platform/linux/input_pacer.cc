#include "platform/linux/input_pacer.h"

#include <algorithm>
#include <cmath>

namespace tovra {

std::chrono::nanoseconds InputPacer::cost(double units) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(units * 1e9 / per_second_)));
}

std::size_t InputPacer::allowed(Clock::time_point now) const {
  if (read_by_ <= now) return burst_;
  const double behind = std::chrono::duration<double>(read_by_ - now).count() * per_second_;
  const double room = static_cast<double>(burst_) - std::ceil(behind);
  return room <= 0 ? 0 : static_cast<std::size_t>(room);
}

void InputPacer::spend(std::size_t units, Clock::time_point now) {
  read_by_ = std::max(read_by_, now) + cost(static_cast<double>(units));
}

std::chrono::milliseconds InputPacer::wait_for(std::size_t units, Clock::time_point now) const {
  units = std::min(units, burst_);
  // `units` fit once what is behind is at most burst - units.
  const auto fits_at = read_by_ - cost(static_cast<double>(burst_ - units));
  if (fits_at <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(fits_at - now);
}

}  // namespace tovra
