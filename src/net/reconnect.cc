#include "net/reconnect.h"

#include <sys/random.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <random>
#include <variant>

#include "core/wake.h"

namespace tovra {
namespace {

constexpr double kCapSeconds = 60.0;
constexpr double kJitter = 0.25;
constexpr double kMinSeconds = 1.0;

// Seeded from the kernel's entropy (std::random_device would bring in
// arc4random, which needs glibc 2.36); the clock if that fails.
std::uint64_t entropy_seed() {
  std::uint64_t seed = 0;
  if (::getentropy(&seed, sizeof seed) != 0)
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

double random_fraction() {
  thread_local std::mt19937_64 rng{entropy_seed()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

}  // namespace

std::chrono::nanoseconds backoff_delay(std::uint32_t attempt, double r) {
  double base = std::min(std::pow(2.0, static_cast<double>(attempt)), kCapSeconds);
  double d = base + base * kJitter * (2.0 * r - 1.0);
  d = std::min(std::max(d, kMinSeconds), kCapSeconds);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(d * 1e9)));
}

std::chrono::nanoseconds Reconnector::next_delay() {
  auto d = backoff_delay(attempt_, random_fraction());
  if (attempt_ != UINT32_MAX) ++attempt_;
  return d;
}

boost::asio::awaitable<bool> Reconnector::wait(Latch& shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto delay = next_delay();
  if (shutdown.is_set()) co_return false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  auto which = co_await (timer.async_wait(boost::asio::use_awaitable) || shutdown.wait());
  co_return which.index() == 0;
}

}  // namespace tovra
