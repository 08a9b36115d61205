#include "net/websocket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/utf8.h"
#include "net/connection_notes.h"
#include "platform/descriptors.h"

namespace tovra {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- Transports --------------------------------------------------------------

namespace {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(tcp::socket s) : socket_(std::move(s)) {}
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    if (!armed_) co_return co_await socket_.async_read_some(b, kTuple);
    co_return co_await socket_.async_read_some(
        b, asio::bind_cancellation_slot(read_cancel_.slot(), kTuple));
  }
  void arm_read_cancel() override { armed_ = true; }
  void cancel_read() override { read_cancel_.emit(asio::cancellation_type::terminal); }
  asio::awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> bufs) override {
    co_return co_await asio::async_write(socket_, bufs, kTuple);
  }
  void close() override {
    error_code ec;
    socket_.close(ec);
  }
  std::size_t available() override {
    error_code ec;
    std::size_t n = socket_.available(ec);
    return ec ? 0 : n;
  }

 private:
  tcp::socket socket_;
  asio::cancellation_signal read_cancel_;
  bool armed_ = false;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket s, std::unique_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(std::move(s), *ctx_) {}
  asio::ssl::stream<tcp::socket>& stream() { return stream_; }
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    if (!armed_) co_return co_await stream_.async_read_some(b, kTuple);
    co_return co_await stream_.async_read_some(
        b, asio::bind_cancellation_slot(read_cancel_.slot(), kTuple));
  }
  void arm_read_cancel() override { armed_ = true; }
  void cancel_read() override { read_cancel_.emit(asio::cancellation_type::terminal); }
  asio::awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> bufs) override {
    co_return co_await asio::async_write(stream_, bufs, kTuple);
  }
  void close() override {
    error_code ec;
    stream_.lowest_layer().close(ec);
  }
  std::size_t available() override {
    error_code ec;
    std::size_t n = stream_.lowest_layer().available(ec);
    return (ec ? 0 : n) + static_cast<std::size_t>(SSL_pending(stream_.native_handle()));
  }

 private:
  std::unique_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> stream_;
  asio::cancellation_signal read_cancel_;
  bool armed_ = false;
};

// ---- Failure texts -------------------------------------------------------------

std::string protocol_error(std::string_view what) {
  return fmt::format("WebSocket protocol error: {}", what);
}

std::string capacity_error(std::size_t size, std::size_t max) {
  return fmt::format("Space limit exceeded: Message too long: {} > {}", size, max);
}

std::string tls_error_text(const error_code& ec, SSL* ssl) {
  std::string reason;
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    reason = r ? r : ec.message();
  } else if (ec == asio::ssl::error::stream_truncated) {
    reason = "unexpected end of file during handshake";
  } else {
    reason = ec.message();
  }
  if (ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) reason += fmt::format(": {}", X509_verify_cert_error_string(v));
  }
  return fmt::format("TLS error: {}", reason);
}

// Describes a transport failure the way the runner reports it.
std::string io_error_text(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return protocol_error("Connection reset without closing handshake");
  }
  if (ec.category() == asio::error::get_ssl_category()) return tls_error_text(ec, nullptr);
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("IO error: {}", os_error_text(ec.value()));
  }
  return fmt::format("IO error: {}", ec.message());
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string accept_key(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Opens `socket` with a descriptor that no child inherits (asio's own
// open leaves it inheritable).
error_code open_cloexec(tcp::socket& socket, const tcp& protocol) {
  int fd = cloexec_socket(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) return error_code(errno, asio::error::get_system_category());
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// TCP keepalive, so that the system itself gives up on a peer that has
// vanished (a laptop that slept, a network that changed) while the link is
// idle; and a bound on how long sent data may go unacknowledged.
void enable_keepalive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  int idle = 30, interval = 10, count = 3;
#if defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#if defined(TCP_KEEPINTVL)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#if defined(TCP_KEEPCNT)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#if defined(TCP_USER_TIMEOUT)
  unsigned int user_timeout_ms = 90'000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
#endif
  (void)fd, (void)idle, (void)interval, (void)count;
}

bool close_code_allowed(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

}  // namespace

const char* http_reason(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

// ---- Connection state ----------------------------------------------------------

struct WebSocket::State {
  explicit State(asio::any_io_executor ex)
      : write_done(ex, std::chrono::steady_clock::time_point::max()) {}

  std::vector<char> rbuf = std::vector<char>(64 * 1024);
  std::size_t rpos = 0, rend = 0;
  bool writing = false;
  bool close_sent = false;
  bool broken = false;
  bool read_cancelled = false;
  // Since when a ping of ours has been out with nothing received after it.
  std::optional<std::chrono::steady_clock::time_point> unanswered_ping;
  std::chrono::steady_clock::time_point last_arrival = std::chrono::steady_clock::now();
  asio::steady_timer write_done;  // wakes writers waiting for their turn
  std::uint64_t mask_state = 0;
  // A fragmented message being assembled; control frames may come between
  // its fragments, and read() returns them without losing it.
  WsMessage partial;
  bool in_message = false;
  std::uint8_t message_opcode = 0;

  std::uint32_t next_mask() {
    // xorshift64*, seeded from the system's generator
    mask_state ^= mask_state >> 12;
    mask_state ^= mask_state << 25;
    mask_state ^= mask_state >> 27;
    return static_cast<std::uint32_t>((mask_state * 0x2545F4914F6CDD1DULL) >> 32);
  }
};

WebSocket::WebSocket(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

WebSocket::~WebSocket() = default;

std::shared_ptr<WebSocket> WebSocket::over(std::unique_ptr<Transport> transport,
                                           asio::any_io_executor ex) {
  std::shared_ptr<WebSocket> ws(new WebSocket(std::move(transport)));
  ws->st_ = std::make_unique<State>(ex);
  ws->st_->mask_state = 0x9E3779B97F4A7C15ULL;
  return ws;
}

void WebSocket::arm_read_cancel() { transport_->arm_read_cancel(); }

void WebSocket::cancel_read() {
  st_->read_cancelled = true;
  transport_->cancel_read();
}

void WebSocket::abort() {
  st_->broken = true;
  transport_->close();
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> WebSocket::connect(ServerUrl url) {
  if (url.scheme != "ws" && url.scheme != "wss") {
    co_return fail("URL error: URL scheme not supported");
  }
  if (url.host.empty()) co_return fail("URL error: No host name in the URL");
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(
      url.bare_host(), std::to_string(url.effective_port()), kTuple);
  if (rec) {
    co_return fail(
        fmt::format("IO error: failed to lookup address information: {}", rec.message()));
  }
  if (results.empty()) co_return fail("IO error: could not resolve to any address");

  tcp::socket socket(ex);
  error_code last;
  bool connected = false;
  for (const auto& entry : results) {
    error_code ignored;
    socket.close(ignored);
    if (error_code oec = open_cloexec(socket, entry.endpoint().protocol())) {
      last = oec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(entry.endpoint(), kTuple);
    if (!cec) {
      // The writer already sends what is queued in one write; holding a
      // small frame back for the peer's acknowledgement only adds delay to
      // keystroke echoes and answers.
      socket.set_option(tcp::no_delay(true), ignored);
      enable_keepalive(socket);
      connected = true;
      break;
    }
    last = cec;
  }
  if (!connected) co_return fail(io_error_text(last));

  std::unique_ptr<Transport> transport;
  if (url.scheme == "wss") {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    ctx->set_verify_mode(asio::ssl::verify_peer);
    auto tls = std::make_unique<TlsTransport>(std::move(socket), std::move(ctx));
    SSL* ssl = tls->stream().native_handle();
    // The name is checked by OpenSSL's own verification, so that a
    // certificate for another name is reported as "hostname mismatch".
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (url.host_is_ip()) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url.bare_host().c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, url.bare_host().c_str());
      SSL_set_tlsext_host_name(ssl, url.bare_host().c_str());
    }
    auto [hec] = co_await tls->stream().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return fail(tls_error_text(hec, ssl));
    transport = std::move(tls);
  } else {
    transport = std::make_unique<TcpTransport>(std::move(socket));
  }

  std::shared_ptr<WebSocket> ws(new WebSocket(std::move(transport)));
  ws->st_ = std::make_unique<State>(ex);
  RAND_bytes(reinterpret_cast<unsigned char*>(&ws->st_->mask_state), sizeof(ws->st_->mask_state));
  ws->st_->mask_state |= 1;
  auto hs = co_await ws->handshake(url);
  if (!hs) co_return fail(hs.error());
  co_return ws;
}

asio::awaitable<Result<void>> WebSocket::handshake(const ServerUrl& url) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key = base64_encode(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      url.request_target(), url.host_header(), key);
  std::vector<asio::const_buffer> request_buffers(1, asio::buffer(request));
  auto [wec, n] = co_await transport_->write(std::move(request_buffers));
  if (wec) co_return fail(io_error_text(wec));

  // Read the response head; bytes after it already belong to frames.
  constexpr std::size_t kMaxHead = 16 * 1024;
  std::size_t head_end = std::string_view::npos;
  while (true) {
    std::string_view have(st_->rbuf.data(), st_->rend);
    head_end = have.find("\r\n\r\n");
    if (head_end != std::string_view::npos) break;
    if (st_->rend >= kMaxHead) co_return fail(protocol_error("httparse error: too many headers"));
    auto [rec, got] = co_await transport_->read_some(
        asio::buffer(st_->rbuf.data() + st_->rend, kMaxHead - st_->rend));
    if (rec) {
      if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) {
        co_return fail(protocol_error("Handshake not finished"));
      }
      co_return fail(io_error_text(rec));
    }
    st_->rend += got;
  }
  std::string head(st_->rbuf.data(), head_end);
  st_->rpos = head_end + 4;

  auto line_end = head.find("\r\n");
  std::string_view status_line = std::string_view(head).substr(0, line_end);
  unsigned status = 0;
  if (status_line.substr(0, 7) != "HTTP/1." || status_line.size() < 12 || status_line[8] != ' ' ||
      !std::all_of(status_line.begin() + 9, status_line.begin() + 12,
                   [](char c) { return c >= '0' && c <= '9'; })) {
    co_return fail(protocol_error("httparse error: invalid HTTP status line"));
  }
  status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
  if (status != 101) co_return fail(http_error_text(status, http_reason(status), head));

  std::string_view upgrade, connection, accept;
  std::string_view rest = line_end == std::string::npos
                              ? std::string_view()
                              : std::string_view(head).substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (iequals(name, "upgrade")) upgrade = value;
    if (iequals(name, "connection")) connection = value;
    if (iequals(name, "sec-websocket-accept")) accept = value;
  }
  if (!iequals(upgrade, "websocket")) {
    co_return fail(protocol_error("No \"Upgrade: websocket\" header"));
  }
  if (!has_token(connection, "upgrade")) {
    co_return fail(protocol_error("No \"Connection: upgrade\" header"));
  }
  if (accept != accept_key(key)) {
    co_return fail(protocol_error("Key mismatched in \"Sec-WebSocket-Accept\" header"));
  }
  co_return Result<void>{};
}

// ---- Reading -------------------------------------------------------------------

asio::awaitable<Result<void>> WebSocket::fill(std::size_t at_least) {
  auto& s = *st_;
  if (s.rend - s.rpos >= at_least) co_return Result<void>{};
  if (s.rpos > 0) {
    std::memmove(s.rbuf.data(), s.rbuf.data() + s.rpos, s.rend - s.rpos);
    s.rend -= s.rpos;
    s.rpos = 0;
  }
  while (s.rend < at_least) {
    if (s.read_cancelled) co_return fail(io_error_text(asio::error::operation_aborted));
    auto [ec, n] = co_await transport_->read_some(
        asio::buffer(s.rbuf.data() + s.rend, s.rbuf.size() - s.rend));
    if (ec) co_return fail(io_error_text(ec));
    s.unanswered_ping.reset();
    s.last_arrival = std::chrono::steady_clock::now();
    s.rend += n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WebSocket::read_payload(std::string& dst, std::size_t n) {
  auto& s = *st_;
  std::size_t old = dst.size();
  dst.resize(old + n);
  char* out = dst.data() + old;
  std::size_t buffered = std::min(n, s.rend - s.rpos);
  std::memcpy(out, s.rbuf.data() + s.rpos, buffered);
  s.rpos += buffered;
  std::size_t done = buffered;
  while (done < n) {
    if (s.read_cancelled) co_return fail(io_error_text(asio::error::operation_aborted));
    // Large payloads are read straight into the message.
    auto [ec, got] = co_await transport_->read_some(asio::buffer(out + done, n - done));
    if (ec) co_return fail(io_error_text(ec));
    s.unanswered_ping.reset();
    s.last_arrival = std::chrono::steady_clock::now();
    done += got;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<WsMessage>> WebSocket::read() {
  auto& s = *st_;
  WsMessage& msg = s.partial;
  bool& in_message = s.in_message;
  std::uint8_t& message_opcode = s.message_opcode;
  while (true) {
    if (auto r = co_await fill(2); !r) co_return fail(r.error());
    auto b0 = static_cast<std::uint8_t>(s.rbuf[s.rpos]);
    auto b1 = static_cast<std::uint8_t>(s.rbuf[s.rpos + 1]);
    bool fin = b0 & 0x80;
    std::uint8_t opcode = b0 & 0x0f;
    if (b0 & 0x70) co_return fail(protocol_error("Reserved bits are non-zero"));
    if (b1 & 0x80) co_return fail(protocol_error("Received a masked frame from server"));
    std::size_t header = 2;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) header = 4;
    if (len == 127) header = 10;
    if (auto r = co_await fill(header); !r) co_return fail(r.error());
    const auto* p = reinterpret_cast<const unsigned char*>(s.rbuf.data() + s.rpos);
    if (len == 126) {
      len = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
    }
    s.rpos += header;

    bool control = opcode & 0x08;
    if (control) {
      if (opcode > 0x0a)
        co_return fail(protocol_error(fmt::format("Unknown control frame type: {}", opcode)));
      if (!fin) co_return fail(protocol_error("Fragmented control frame"));
      if (len > 125) {
        co_return fail(protocol_error("Control frame too big (payload must be 125 bytes or less)"));
      }
      std::string payload;
      if (auto r = co_await read_payload(payload, len); !r) co_return fail(r.error());
      if (opcode == 0x09) {  // ping: answer with the same payload
        (void)co_await send_frame(0x0a, payload);
        co_return WsMessage{WsMessage::Kind::kPing, std::move(payload), std::nullopt};
      }
      if (opcode == 0x0a)
        co_return WsMessage{WsMessage::Kind::kPong, std::move(payload), std::nullopt};
      // close
      WsMessage close{WsMessage::Kind::kClose, {}, std::nullopt};
      if (payload.size() == 1) co_return fail(protocol_error("Invalid close sequence"));
      if (payload.size() >= 2) {
        auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1]));
        if (!close_code_allowed(code)) co_return fail(protocol_error("Invalid close sequence"));
        if (!is_valid_utf8(std::string_view(payload).substr(2))) {
          co_return fail("UTF-8 encoding error");
        }
        close.close_code = code;
        close.data = payload.substr(2);
      }
      if (!s.close_sent) {
        std::string reply = payload.substr(0, std::min<std::size_t>(payload.size(), 2));
        s.close_sent = true;
        (void)co_await send_frame(0x08, std::move(reply));
      }
      co_return close;
    }

    if (opcode != 0x00 && opcode != 0x01 && opcode != 0x02) {
      co_return fail(protocol_error(fmt::format("Unknown data frame type: {}", opcode)));
    }
    if (opcode == 0x00 && !in_message)
      co_return fail(protocol_error("Continue frame but nothing to continue"));
    if (opcode != 0x00 && in_message) {
      co_return fail(protocol_error(fmt::format("While waiting for more fragments received: {}",
                                                opcode == 0x01 ? "Text" : "Binary")));
    }
    if (len > kMaxFrameSize) co_return fail(capacity_error(len, kMaxFrameSize));
    if (msg.data.size() + len > kMaxMessageSize) {
      co_return fail(capacity_error(msg.data.size() + len, kMaxMessageSize));
    }
    if (opcode != 0x00) {
      in_message = true;
      message_opcode = opcode;
    }
    if (msg.data.capacity() < msg.data.size() + len) {
      std::size_t want = msg.data.size() + len;
      if (!fin) want = std::max(want, std::min(msg.data.capacity() * 3 / 2, kMaxMessageSize));
      msg.data.reserve(want);
    }
    if (auto r = co_await read_payload(msg.data, len); !r) co_return fail(r.error());
    if (!fin) continue;

    if (message_opcode == 0x01) {
      if (!is_valid_utf8(msg.data)) co_return fail("UTF-8 encoding error");
      msg.kind = WsMessage::Kind::kText;
    } else {
      msg.kind = WsMessage::Kind::kBinary;
    }
    in_message = false;
    co_return std::exchange(msg, WsMessage{});
  }
}

// ---- Writing -------------------------------------------------------------------

namespace {

// Writes the header of a masked client frame into `header`; returns its size.
std::size_t frame_header(std::uint8_t opcode, std::uint64_t len, std::uint32_t mask,
                         unsigned char* header) {
  std::size_t h = 0;
  header[h++] = static_cast<unsigned char>(0x80 | opcode);
  if (len < 126) {
    header[h++] = static_cast<unsigned char>(0x80 | len);
  } else if (len <= 0xffff) {
    header[h++] = 0x80 | 126;
    header[h++] = static_cast<unsigned char>(len >> 8);
    header[h++] = static_cast<unsigned char>(len);
  } else {
    header[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) header[h++] = static_cast<unsigned char>(len >> (8 * i));
  }
  std::memcpy(header + h, &mask, 4);
  return h + 4;
}

// Masks `payload` in place, eight bytes at a time.
void apply_mask(std::string& payload, std::uint32_t mask) {
  std::uint64_t mask8 = (std::uint64_t{mask} << 32) | mask;
  char* d = payload.data();
  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    w ^= mask8;
    std::memcpy(d + i, &w, 8);
  }
  const auto* mb = reinterpret_cast<const unsigned char*>(&mask);
  for (; i < payload.size(); ++i) d[i] = static_cast<char>(d[i] ^ mb[i & 3]);
}

}  // namespace

asio::awaitable<Result<void>> WebSocket::send_frame(std::uint8_t opcode, std::string payload) {
  std::vector<std::string> one;
  one.push_back(std::move(payload));
  auto written = co_await send_frames(opcode, std::move(one));
  co_return std::move(written.status);
}

asio::awaitable<WebSocket::Written> WebSocket::send_frames(std::uint8_t opcode,
                                                           std::vector<std::string> payloads) {
  auto& s = *st_;
  Written written;  // (not built in the co_return: g++ 12 frees such parts twice)
  while (s.writing) co_await s.write_done.async_wait(kTuple);
  if (s.broken) {
    written.status = fail(protocol_error("Sending after closing is not allowed"));
    co_return written;
  }
  s.writing = true;

  std::vector<std::array<unsigned char, 14>> headers(payloads.size());
  std::vector<std::size_t> frame_end(payloads.size());
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(2 * payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::uint32_t mask = s.next_mask();
    std::size_t h = frame_header(opcode, payloads[i].size(), mask, headers[i].data());
    apply_mask(payloads[i], mask);
    bufs.push_back(asio::buffer(headers[i].data(), h));
    if (!payloads[i].empty()) bufs.push_back(asio::buffer(payloads[i]));
    frame_end[i] = (i ? frame_end[i - 1] : 0) + h + payloads[i].size();
  }
  auto [ec, n] = co_await transport_->write(std::move(bufs));
  s.writing = false;
  s.write_done.cancel();
  if (ec) {
    s.broken = true;
    // The frames that lie wholly within the bytes taken.
    written.taken = static_cast<std::size_t>(
        std::upper_bound(frame_end.begin(), frame_end.end(), n) - frame_end.begin());
    written.status = fail(io_error_text(ec));
    co_return written;
  }
  written.taken = payloads.size();
  co_return written;
}

asio::awaitable<Result<void>> WebSocket::write_text(std::string text) {
  if (st_->close_sent) co_return fail(protocol_error("Sending after closing is not allowed"));
  co_return co_await send_frame(0x01, std::move(text));
}

asio::awaitable<WebSocket::Written> WebSocket::write_texts(std::vector<std::string> texts) {
  if (st_->close_sent) {
    Written refused;
    refused.status = fail(protocol_error("Sending after closing is not allowed"));
    co_return refused;
  }
  co_return co_await send_frames(0x01, std::move(texts));
}

asio::awaitable<Result<void>> WebSocket::ping() {
  if (st_->close_sent) co_return fail(protocol_error("Sending after closing is not allowed"));
  auto sent = co_await send_frame(0x09, std::string());
  if (sent && !st_->unanswered_ping) st_->unanswered_ping = std::chrono::steady_clock::now();
  co_return sent;
}

std::optional<std::chrono::steady_clock::time_point> WebSocket::unanswered_ping() const {
  return st_->unanswered_ping;
}

std::chrono::steady_clock::time_point WebSocket::last_arrival() const {
  return st_->last_arrival;
}

std::size_t WebSocket::bytes_waiting() const {
  return st_->rend - st_->rpos + transport_->available();
}

asio::awaitable<void> WebSocket::close() {
  if (st_->close_sent || st_->broken) co_return;
  st_->close_sent = true;
  (void)co_await send_frame(0x08, std::string());
}

}  // namespace tovra
