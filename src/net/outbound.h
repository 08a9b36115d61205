#pragma once

// The outbound queue of one connection: a bounded FIFO of message texts in
// front of the connection's single writer. Producers (request tasks, the
// pinger, the message loop) wait for room when it is full; once the queue
// is closed every send fails at once and queued texts are dropped.
// Shared by the producers through shared_ptr; used on the I/O thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>

namespace tovra {

inline constexpr std::size_t kOutboundCapacity = 256;

class Outbound {
 public:
  explicit Outbound(boost::asio::any_io_executor ex) : channel_(std::move(ex), kOutboundCapacity) {}

  // Queues `text`, waiting for room. False when the queue is closed.
  boost::asio::awaitable<bool> send(std::string text) {
    if (closed_) co_return false;
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(text),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // The next text; nullopt once the queue is closed.
  boost::asio::awaitable<std::optional<std::string>> receive() {
    auto [ec, text] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(text);
  }

  // The next text if one is queued, without waiting.
  std::optional<std::string> try_receive() {
    std::optional<std::string> out;
    channel_.try_receive([&](boost::system::error_code ec, std::string text) {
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
  boost::asio::experimental::channel<void(boost::system::error_code, std::string)> channel_;
};

}  // namespace tovra
