#pragma once

// The outbound queue of one connection: what waits for the connection's
// single writer, in two lanes. The priority lane holds what answers the
// server and our own pings: the "pong" to a server's "ping", and the
// WebSocket pong, ping and close frames. The writer takes it before
// anything else, and it never waits for room. The main lane holds answers
// and events in FIFO order; it is full at 256 texts, and producers then
// wait for room (what they wait with is in memory already and counted in
// the budget, so the wait only keeps the order fair).
//
// Every queued text holds its bytes of the process's budget until the
// writer has handed its frame to the socket, or the queue is closed: a
// text queued with a hold (an answer, whose request held its bytes while
// it was made) keeps it, resized to the text; any other text takes a new
// hold. A text may carry `on_written`, which the writer calls once the
// frame has gone whole, and never for a text it dropped.
//
// Once the queue is closed every send fails at once and what is queued is
// dropped; finish() closes it with one last frame for the writer (the
// close frame). Shared by the producers through shared_ptr; I/O thread
// only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/budget.h"
#include "core/wake.h"
#include "net/ws_frame.h"

namespace tovra {

inline constexpr std::size_t kOutboundCapacity = 256;

struct OutboundItem {
  std::string text;
  std::function<void()> on_written;  // may be empty
  BudgetHold hold;
  std::optional<ws::WireFrame> frame;  // a control frame, sent as it is, instead of a text
};

class Outbound {
 public:
  // `budget` may be null (tests): nothing is counted then.
  explicit Outbound(boost::asio::any_io_executor ex, std::shared_ptr<Budget> budget = nullptr)
      : budget_(std::move(budget)), wake_(std::move(ex)) {}

  // Queues `text` in the main lane, waiting for room. False when the
  // queue is closed (the text is dropped, and its hold with it).
  boost::asio::awaitable<bool> send(std::string text, std::function<void()> on_written = {},
                                    BudgetHold hold = {}) {
    if (!co_await wake_.until([this] { return closed_ || main_.size() < kOutboundCapacity; })) {
      co_return false;
    }
    if (closed_) co_return false;
    main_.push_back(queued(std::move(text), std::move(on_written), std::move(hold)));
    wake_.notify();
    co_return true;
  }

  // Queues `text`, or a frame, in the priority lane, at once. False when
  // closed.
  bool send_priority(std::string text) {
    if (closed_) return false;
    priority_.push_back(queued(std::move(text), {}, {}));
    wake_.notify();
    return true;
  }
  bool send_priority(ws::WireFrame frame) {
    if (closed_) return false;
    priority_.push_back(OutboundItem{{}, {}, {}, std::move(frame)});
    wake_.notify();
    return true;
  }

  // The next item, priority lane first; nullopt once the queue is closed
  // (after the last frame given to finish()), or when the caller is
  // cancelled.
  boost::asio::awaitable<std::optional<OutboundItem>> receive() {
    if (!co_await wake_.until([this] { return closed_ || !priority_.empty() || !main_.empty(); })) {
      co_return std::nullopt;
    }
    co_return try_receive();
  }

  // The next text if one is queued, without waiting.
  std::optional<OutboundItem> try_receive() {
    if (closed_) {
      if (!last_) return std::nullopt;
      std::optional<OutboundItem> out(OutboundItem{{}, {}, {}, std::move(last_)});
      last_.reset();
      return out;
    }
    auto& lane = priority_.empty() ? main_ : priority_;
    if (lane.empty()) return std::nullopt;
    std::optional<OutboundItem> out(std::move(lane.front()));
    lane.pop_front();
    wake_.notify();
    return out;
  }

  // Drops what is queued and fails every pending and later send.
  void close() { finish(std::nullopt); }
  // The same, but the writer still gets `last`, and then nothing.
  void finish(std::optional<ws::WireFrame> last) {
    closed_ = true;
    priority_.clear();
    main_.clear();
    last_ = std::move(last);
    wake_.notify();
  }
  bool closed() const { return closed_; }
  bool empty() const { return priority_.empty() && main_.empty() && !last_; }
  std::size_t size() const { return priority_.size() + main_.size(); }
  // Notified whenever texts enter or leave the queue or it closes.
  Wake& wake() { return wake_; }

 private:
  OutboundItem queued(std::string text, std::function<void()> on_written, BudgetHold hold) {
    if (!hold && budget_) hold = BudgetHold(*budget_);
    hold.set(text.size());
    return OutboundItem{std::move(text), std::move(on_written), std::move(hold)};
  }

  std::shared_ptr<Budget> budget_;
  bool closed_ = false;
  std::deque<OutboundItem> priority_;
  std::deque<OutboundItem> main_;
  std::optional<ws::WireFrame> last_;
  Wake wake_;
};

}  // namespace tovra
