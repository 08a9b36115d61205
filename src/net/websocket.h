#pragma once

// The client side of one WebSocket connection (ws or wss), with the limits
// and failure texts the runner reports:
//   "IO error: Connection refused (os error 111)", "TLS error: ...",
//   "HTTP error: 401 Unauthorized", "URL error: URL scheme not supported",
//   "WebSocket protocol error: Connection reset without closing handshake",
//   "Space limit exceeded: Message too long: 16777217 > 16777216".
//
// All calls are made from the I/O thread. One read() may be outstanding at
// a time; writes may come from several coroutines at once and leave one
// whole frame after another. Incoming pings are answered by read() itself.

#include <array>
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/url.h"

namespace tovra {

inline constexpr std::size_t kMaxMessageSize = 64u << 20;  // 67,108,864
inline constexpr std::size_t kMaxFrameSize = 16u << 20;    // 16,777,216

struct WsMessage {
  enum class Kind { kText, kBinary, kPing, kPong, kClose };
  Kind kind = Kind::kText;
  std::string data;                         // text, binary or ping payload; a close's reason
  std::optional<std::uint16_t> close_code;  // kClose only
};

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
  // the system trust store, host name, SNI) and performs the opening
  // handshake. The URL's query (with the token) travels only in the
  // request line; no failure text contains it.
  static boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect(ServerUrl url);

  // The next message. A close frame is answered (echoing its code) and
  // returned as kClose. After a failure or a close the socket is unusable.
  boost::asio::awaitable<Result<WsMessage>> read();

  // Sends one text frame holding `text` (taken over; masked in place).
  boost::asio::awaitable<Result<void>> write_text(std::string text);

  // Sends one text frame per text, all in one write (taken over). On
  // failure, `taken` tells how many of the frames, from the first, the
  // socket had taken whole before the write failed.
  struct Written {
    Result<void> status;
    std::size_t taken = 0;
  };
  boost::asio::awaitable<Written> write_texts(std::vector<std::string> texts);

  // Sends a ping frame, which the peer's WebSocket layer must answer. From
  // when it has been written until anything at all arrives from the peer,
  // unanswered_ping() tells since when the peer owes an answer.
  boost::asio::awaitable<Result<void>> ping();
  std::optional<std::chrono::steady_clock::time_point> unanswered_ping() const;
  // When bytes last arrived from the peer (the connection's start before).
  std::chrono::steady_clock::time_point last_arrival() const;
  // Bytes that arrived but have not been read yet.
  std::size_t bytes_waiting() const;

  // Sends a close frame without a status code unless one was sent already.
  // Failures are ignored.
  boost::asio::awaitable<void> close();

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
                                         boost::asio::any_io_executor ex);

 private:
  explicit WebSocket(std::unique_ptr<Transport> transport);

  boost::asio::awaitable<Result<void>> send_frame(std::uint8_t opcode, std::string payload);
  boost::asio::awaitable<Written> send_frames(std::uint8_t opcode,
                                              std::vector<std::string> payloads);
  boost::asio::awaitable<Result<void>> fill(std::size_t at_least);
  boost::asio::awaitable<Result<void>> read_payload(std::string& dst, std::size_t n);
  boost::asio::awaitable<Result<void>> handshake(const ServerUrl& url);

  struct State;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<State> st_;
};

// Canonical reason phrase of an HTTP status ("Unauthorized").
const char* http_reason(unsigned status);

}  // namespace tovra
