#pragma once

// The outbound queue of one connection: a bounded FIFO of message texts in
// front of the connection's single writer. Producers (request tasks, the
// pinger, the message loop, the terminal event forwarder) wait for room
// when it is full; once the queue is closed every send fails at once and
// queued texts are dropped. A text may carry `on_written`, which the writer
// calls once the text's frame has been handed to the socket whole, and
// never for a text it dropped.
// Shared by the producers through shared_ptr; used on the I/O thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

namespace tovra {

inline constexpr std::size_t kOutboundCapacity = 256;

struct OutboundText {
  std::string text;
  std::function<void()> on_written;  // may be empty
};

class Outbound {
 public:
  explicit Outbound(boost::asio::any_io_executor ex) : channel_(std::move(ex), kOutboundCapacity) {}

  // Queues `text`, waiting for room. False when the queue is closed.
  boost::asio::awaitable<bool> send(std::string text, std::function<void()> on_written = {}) {
    if (closed_) co_return false;
    // Built first: g++ 12 frees a temporary built inside a co_await twice.
    OutboundText queued{std::move(text), std::move(on_written)};
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(queued),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // The next text; nullopt once the queue is closed.
  boost::asio::awaitable<std::optional<OutboundText>> receive() {
    auto [ec, text] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(text);
  }

  // The next text if one is queued, without waiting.
  std::optional<OutboundText> try_receive() {
    std::optional<OutboundText> out;
    channel_.try_receive([&](boost::system::error_code ec, OutboundText text) {
      if (!ec) out = std::move(text);
    });
    return out;
  }

  // Drops what is queued and fails every pending and later send.
  void close() {
    closed_ = true;
    channel_.cancel();
    channel_.close();
  }
  bool closed() const { return closed_; }

 private:
  bool closed_ = false;
  boost::asio::experimental::channel<void(boost::system::error_code, OutboundText)> channel_;
};

}  // namespace tovra
