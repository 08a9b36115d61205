#pragma once

// The client side of one WebSocket connection (ws or wss), with the limits
// and failure texts the runner reports:
//   "IO error: Connection refused (os error 111)", "TLS error: ...",
//   "HTTP error: 401 Unauthorized", "URL error: URL scheme not supported",
//   "WebSocket protocol error: Connection reset without closing handshake",
//   "Space limit exceeded: Message too long: 16777217 > 16777216".
//
// This class only moves bytes: between the transport and the frame codec
// (ws_frame.h) and, while connecting, the handshake codec (ws_handshake.h).
// It answers nothing by itself: read() returns the server's pings and
// closes, and their owner queues the answers (pong_for(), close_reply())
// to its single writer, with its own pings and texts, as frames made by
// the encode calls.
//
// All calls are made from the I/O thread. One read() and one write_raw()
// may be outstanding at a time (a second concurrent write is a bug,
// asserted).

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/url.h"
#include "net/random.h"
#include "net/ws_frame.h"

namespace tovra {

// The byte stream under a WebSocket: plain TCP or TLS (or a fake in tests).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer b) = 0;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(
      std::vector<boost::asio::const_buffer> bufs) = 0;
  virtual void close() = 0;
  // From now on reads can be ended by cancel_read() (instead of by the
  // cancellation of the calling coroutine).
  virtual void arm_read_cancel() = 0;
  // Ends the outstanding read_some, if any, with operation_aborted.
  virtual void cancel_read() = 0;
  // Bytes that have arrived and wait to be read (0 when unknown).
  virtual std::size_t available() { return 0; }
};

class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Resolves, connects, negotiates TLS for wss (certificate chain against
  // the system trust store, host name or address, SNI for names) and
  // performs the opening handshake. The URL's query (with the token)
  // travels only in the request line; no failure text contains it. Any
  // step of the TLS set-up that fails fails the connect ("TLS error: ...").
  // `random` supplies the handshake key and every frame mask.
  static boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect(
      ServerUrl url, RandomBytes random = system_random);

  // The next message, pings, pongs and closes included; nothing is
  // answered. After a failure or a close the socket is unusable.
  boost::asio::awaitable<Result<WsMessage>> read();

  // Frames for write_raw(), masked with fresh random masks. They fail only
  // when the random generator does (random_failure_text()).
  Result<ws::WireFrame> encode_text(std::string text);
  Result<ws::WireFrame> encode_control(ws::Opcode opcode, std::string payload);
  Result<ws::WireFrame> pong_for(const WsMessage& ping);
  // The answer to a server's close: a close echoing its code, or nothing
  // when a close frame has been written already.
  std::optional<Result<ws::WireFrame>> close_reply(const WsMessage& close);
  // Our own close, without a status code: nothing when a close frame has
  // been written already.
  std::optional<Result<ws::WireFrame>> close_frame();

  // Writes the frames, in order, in one write. On failure, `taken` tells
  // how many of the frames, from the first, the socket had taken whole
  // before the write failed; the socket is then unusable. After a close
  // frame nothing more is written: frames behind it (in this call or a
  // later one) fail with "Sending after closing is not allowed".
  struct Written {
    Result<void> status;
    std::size_t taken = 0;
  };
  boost::asio::awaitable<Written> write_raw(std::vector<ws::WireFrame> frames);

  // One text frame, through write_raw.
  boost::asio::awaitable<Result<void>> write_text(std::string text);

  // When bytes last arrived from the peer (the connection's start before).
  std::chrono::steady_clock::time_point last_arrival() const;
  // Bytes that arrived but have not been read yet.
  std::size_t bytes_waiting() const;

  // Closes the socket at once, ending any outstanding operation.
  void abort();

  // Hands the ending of reads over to cancel_read(): until this is called,
  // a read() ends when its coroutine is cancelled (raced with ||); after it,
  // cancel_read() ends the outstanding read() and every later one with a
  // failure, while writing goes on (for the close frame at shutdown).
  void arm_read_cancel();
  void cancel_read();

  // A connection over an already open transport, past the opening
  // handshake (for tests).
  static std::shared_ptr<WebSocket> over(std::unique_ptr<Transport> transport,
                                         RandomBytes random = system_random);

 private:
  WebSocket(std::unique_ptr<Transport> transport, RandomBytes random);

  boost::asio::awaitable<Result<void>> handshake(const ServerUrl& url);

  struct State;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<State> st_;
};

}  // namespace tovra
