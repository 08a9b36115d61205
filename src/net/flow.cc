#include "net/flow.h"

#include <utility>

namespace tovra {

FlowTicket::FlowTicket(FlowTicket&& other) noexcept
    : flow_(std::move(other.flow_)), bytes_(other.bytes_), large_(other.large_) {}

FlowTicket& FlowTicket::operator=(FlowTicket&& other) noexcept {
  if (this != &other) {
    release();
    flow_ = std::move(other.flow_);
    bytes_ = other.bytes_;
    large_ = other.large_;
  }
  return *this;
}

FlowTicket::~FlowTicket() { release(); }

void FlowTicket::release() {
  if (!flow_) return;
  Flow& f = *flow_;
  --f.in_flight_;
  f.held_ -= bytes_;
  if (large_) --f.large_;
  f.out_->wake().notify();
  flow_.reset();
}

void FlowTicket::hold(std::size_t bytes) {
  if (!flow_) return;
  flow_->held_ = flow_->held_ - bytes_ + bytes;
  bytes_ = bytes;
  flow_->out_->wake().notify();
}

boost::asio::awaitable<void> FlowTicket::take_large_slot() {
  if (!flow_ || large_) co_return;
  // Held across the wait: the ticket may not go while it waits.
  std::shared_ptr<Flow> flow = flow_;
  co_await flow->out_->wake().until([&flow] { return flow->large_ < kLargeAnswerSlots; });
  ++flow->large_;
  large_ = true;
}

FlowTicket Flow::start(std::size_t bytes) {
  FlowTicket t;
  t.flow_ = shared_from_this();
  t.bytes_ = bytes;
  ++in_flight_;
  held_ += bytes;
  return t;
}

bool Flow::full() const {
  if (out_->closed()) return false;
  return in_flight_ >= kMaxInFlight || held_ + out_->bytes() >= kMaxHeldBytes;
}

boost::asio::awaitable<void> Flow::room() {
  co_await out_->wake().until([this] { return !full(); });
}

}  // namespace tovra
