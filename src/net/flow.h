#pragma once

// What one connection's requests may hold before the message loop stops
// reading. A request is in flight from the moment the loop takes it until
// its answer has entered the outbound queue (or was dropped); meanwhile it
// holds the bytes of its message, then those of its answer. The loop takes
// no new message while kMaxInFlight requests are in flight, or while what
// they hold and what waits in the outbound queue add up to kMaxHeldBytes:
// the server's further messages then wait in the socket, and TCP holds the
// server back until answers drain. Nothing is dropped.
//
// Requests whose answers grow with the data (file reads, listings,
// searches, screenshots) also take one of kLargeAnswerSlots before they
// produce their answer and keep it until the answer is queued, so a
// writer that cannot send holds at most that many such answers besides
// the queue.
//
// Owned by the message loop and shared with its request tasks, which may
// outlive it. I/O thread only.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "net/outbound.h"

namespace tovra {

inline constexpr std::size_t kMaxInFlight = 64;
inline constexpr std::size_t kMaxHeldBytes = 64u << 20;
inline constexpr std::size_t kLargeAnswerSlots = 4;

class Flow;

// One request in flight; it leaves the count when its ticket goes.
class FlowTicket {
 public:
  FlowTicket() = default;
  FlowTicket(FlowTicket&& other) noexcept;
  FlowTicket& operator=(FlowTicket&& other) noexcept;
  ~FlowTicket();

  // From now on the request holds `bytes` (its answer, say) instead.
  void hold(std::size_t bytes);
  // Waits for a large-answer slot, kept until the ticket goes.
  boost::asio::awaitable<void> take_large_slot();

 private:
  friend class Flow;
  void release();
  std::shared_ptr<Flow> flow_;
  std::size_t bytes_ = 0;
  bool large_ = false;
};

class Flow : public std::enable_shared_from_this<Flow> {
 public:
  explicit Flow(std::shared_ptr<Outbound> out) : out_(std::move(out)) {}

  // Counts a request of `bytes` in flight (the loop calls it as it takes one).
  FlowTicket start(std::size_t bytes);

  // True while the loop must not take another message.
  bool full() const;
  // Returns once full() is false or the outbound queue is closed.
  boost::asio::awaitable<void> room();

  std::size_t in_flight() const { return in_flight_; }
  std::size_t held() const { return held_; }

 private:
  friend class FlowTicket;
  std::shared_ptr<Outbound> out_;  // its wake() is the flow's too
  std::size_t in_flight_ = 0;
  std::size_t held_ = 0;
  std::size_t large_ = 0;
};

}  // namespace tovra
