#pragma once

// The outbound queue of one connection: a bounded FIFO of message texts in
// front of the connection's single writer. It is full at 256 texts, or
// once the texts in it add up to kOutboundBytes (a text is taken whenever
// the queue holds less, so one larger than the bound still goes through).
// Producers (request tasks, the pinger, the message loop, the terminal
// event forwarder) wait for room when it is full; once the queue is closed
// every send fails at once and queued texts are dropped. A text may carry `on_written`, which the writer
// calls once the text's frame has been handed to the socket whole, and
// never for a text it dropped.
// Shared by the producers through shared_ptr; used on the I/O thread only.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "core/wake.h"

namespace tovra {

inline constexpr std::size_t kOutboundCapacity = 256;
inline constexpr std::size_t kOutboundBytes = 32u << 20;

struct OutboundText {
  std::string text;
  std::function<void()> on_written;  // may be empty
};

class Outbound {
 public:
  explicit Outbound(boost::asio::any_io_executor ex)
      : channel_(ex, kOutboundCapacity), wake_(std::move(ex)) {}

  // Queues `text`, waiting for room. False when the queue is closed.
  boost::asio::awaitable<bool> send(std::string text, std::function<void()> on_written = {}) {
    co_await wake_.until([this] { return closed_ || bytes_ < kOutboundBytes; });
    if (closed_) co_return false;
    std::size_t size = text.size();
    bytes_ += size;  // counted before the wait for a free entry: it is held from here
    // Built first: g++ 12 frees a temporary built inside a co_await twice.
    OutboundText queued{std::move(text), std::move(on_written)};
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(queued),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) taken(size);
    co_return !ec;
  }

  // The next text; nullopt once the queue is closed.
  boost::asio::awaitable<std::optional<OutboundText>> receive() {
    auto [ec, text] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    taken(text.text.size());
    co_return std::move(text);
  }

  // The next text if one is queued, without waiting.
  std::optional<OutboundText> try_receive() {
    std::optional<OutboundText> out;
    channel_.try_receive([&](boost::system::error_code ec, OutboundText text) {
      if (!ec) out = std::move(text);
    });
    if (out) taken(out->text.size());
    return out;
  }

  // Drops what is queued and fails every pending and later send.
  void close() {
    closed_ = true;
    channel_.cancel();
    channel_.close();
    bytes_ = 0;
    wake_.notify();
  }
  bool closed() const { return closed_; }

  // The bytes of the texts waiting in the queue.
  std::size_t bytes() const { return bytes_; }
  // Notified whenever texts leave the queue or it closes; those who count
  // what waits to enter it (Flow) notify it too.
  Wake& wake() { return wake_; }

 private:
  void taken(std::size_t size) {
    bytes_ -= std::min(size, bytes_);
    wake_.notify();
  }

  bool closed_ = false;
  std::size_t bytes_ = 0;
  boost::asio::experimental::channel<void(boost::system::error_code, OutboundText)> channel_;
  Wake wake_;
};

}  // namespace tovra
