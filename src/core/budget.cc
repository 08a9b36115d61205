#include "core/budget.h"

#include <utility>

namespace tovra {

void Budget::change(std::size_t from, std::size_t to) {
  used_ = used_ - from + to;
  if (used_ >= limit_ / 4) high_ = true;
  if (to < from) {
    wake_.notify();
    if (high_ && used_ < limit_ / 16) {
      high_ = false;
      if (on_drained_) on_drained_();
    }
  }
}

BudgetHold::BudgetHold(Budget& budget, std::size_t bytes)
    : budget_(budget.shared_from_this()), id_(budget.next_holder_++) {
  set(bytes);
}

BudgetHold::BudgetHold(BudgetHold&& other) noexcept
    : budget_(std::move(other.budget_)),
      id_(std::exchange(other.id_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    id_ = std::exchange(other.id_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BudgetHold::set(std::size_t bytes) {
  if (!budget_) return;
  budget_->change(bytes_, bytes);
  bytes_ = bytes;
}

boost::asio::awaitable<bool> BudgetHold::grow(std::size_t more) {
  if (!budget_ || more == 0) co_return true;
  std::shared_ptr<Budget> keep = budget_;  // the hold may be moved meanwhile
  Budget& b = *keep;
  std::uint64_t id = id_;
  b.waiting_.insert(id);
  bool granted = co_await b.wake_.until([&b, id, more] {
    if (b.overdraft_ == id || b.used_ + more <= b.limit_) return true;
    if (b.overdraft_ == 0 && *b.waiting_.begin() == id) {
      b.overdraft_ = id;
      return true;
    }
    return false;
  });
  b.waiting_.erase(id);
  // Another waiter may now be the oldest.
  b.wake_.notify();
  // The hold may have been moved while it waited: it is found by its id.
  if (granted && budget_.get() == &b && id_ == id) set(bytes_ + more);
  co_return granted && id_ == id;
}

void BudgetHold::release() {
  if (!budget_) return;
  Budget& b = *budget_;
  set(0);
  if (b.overdraft_ == id_) {
    b.overdraft_ = 0;
    b.wake_.notify();
  }
  budget_.reset();
  id_ = 0;
}

}  // namespace tovra
