#include "core/threads.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace tovra {
namespace {

std::atomic<int> failures_left{0};
std::atomic<int> failure_err{EAGAIN};

}  // namespace

std::thread start_thread(std::function<void()> fn) {
  int left = failures_left.load(std::memory_order_relaxed);
  while (left > 0) {
    if (failures_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      throw std::system_error(failure_err.load(std::memory_order_relaxed), std::generic_category(),
                              "start thread");
    }
  }
  return std::thread(std::move(fn));
}

void fail_thread_starts(int count, int err) {
  failure_err.store(err, std::memory_order_relaxed);
  failures_left.store(count, std::memory_order_relaxed);
}

}  // namespace tovra
