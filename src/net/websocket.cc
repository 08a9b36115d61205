#include "net/websocket.h"

#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "net/tls_identity.h"
#include "net/ws_handshake.h"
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
    return ws::protocol_error("Connection reset without closing handshake");
  }
  if (ec.category() == asio::error::get_ssl_category()) return tls_error_text(ec, nullptr);
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("IO error: {}", os_error_text(ec.value()));
  }
  return fmt::format("IO error: {}", ec.message());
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

// A step of the TLS set-up failed: "TLS error: {what}: {OpenSSL's reason}".
std::string tls_setup_error(std::string_view what) {
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  const char* reason = err ? ERR_reason_error_string(err) : nullptr;
  return fmt::format("TLS error: {}: {}", what, reason ? reason : "failed");
}

// The TLS layer over a connected socket, set to verify the server's
// certificate chain against the trust store and its name or address
// against the URL; nothing is sent yet. Every step must succeed: a
// verification that could not be set up would let any certificate pass.
Result<std::unique_ptr<TlsTransport>> tls_transport(tcp::socket socket, const ServerUrl& url) {
  std::unique_ptr<TlsTransport> tls;
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    if (ec) return fail(tls_setup_error("load the trust store"));
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return fail(tls_setup_error("set the verify mode"));
    tls = std::make_unique<TlsTransport>(std::move(socket), std::move(ctx));
  } catch (const boost::system::system_error&) {
    return fail(tls_setup_error("create the TLS session"));
  }
  SSL* ssl = tls->stream().native_handle();
  // The identity is checked by OpenSSL's own verification, so that a
  // certificate for another name is reported as "hostname mismatch".
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (param == nullptr) return fail(tls_setup_error("set the expected identity"));
  TlsIdentity id = tls_identity(url);
  if (id.is_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, id.name.c_str()) != 1) {
      return fail(tls_setup_error(fmt::format("set the expected address {}", id.name)));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, id.name.c_str()) != 1) {
      return fail(tls_setup_error(fmt::format("set the expected name {}", id.name)));
    }
    // SNI for names only, never for address literals.
    if (SSL_set_tlsext_host_name(ssl, id.name.c_str()) != 1) {
      return fail(tls_setup_error(fmt::format("set the server name {}", id.name)));
    }
  }
  return tls;
}

// Dials the URL's host: every resolved address in turn until one accepts.
asio::awaitable<Result<tcp::socket>> dial(const ServerUrl& url) {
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
      co_return std::move(socket);
    }
    last = cec;
  }
  co_return fail(io_error_text(last));
}

}  // namespace

// ---- Connection state ----------------------------------------------------------

struct WebSocket::State {
  explicit State(RandomBytes random) : random(random) {}

  RandomBytes random;
  // Masks are drawn from `random` a batch at a time: masks[next_mask..]
  // are still unused.
  std::array<unsigned char, 4096> masks{};
  std::size_t next_mask = masks.size();
  ws::Decoder decoder;
  // Bytes read and not yet decoded lie in rbuf[rpos, rend).
  std::vector<char> rbuf = std::vector<char>(64 * 1024);
  std::size_t rpos = 0, rend = 0;
  bool close_sent = false;
  bool broken = false;
  bool read_cancelled = false;
  std::chrono::steady_clock::time_point last_arrival = std::chrono::steady_clock::now();
  bool writing = false;  // a write_raw() is under way
};

WebSocket::WebSocket(std::unique_ptr<Transport> transport, RandomBytes random)
    : transport_(std::move(transport)), st_(std::make_unique<State>(random)) {}

WebSocket::~WebSocket() = default;

std::shared_ptr<WebSocket> WebSocket::over(std::unique_ptr<Transport> transport,
                                           RandomBytes random) {
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(transport), random));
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

// ---- Connecting ----------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<WebSocket>>> WebSocket::connect(ServerUrl url,
                                                                       RandomBytes random) {
  if (url.scheme != "ws" && url.scheme != "wss") {
    co_return fail("URL error: URL scheme not supported");
  }
  if (url.host.empty()) co_return fail("URL error: No host name in the URL");
  auto socket = co_await dial(url);
  if (!socket) co_return fail(std::move(socket.error()));

  std::unique_ptr<Transport> transport;
  if (url.scheme == "wss") {
    auto tls = tls_transport(std::move(*socket), url);
    if (!tls) co_return fail(std::move(tls.error()));
    auto [hec] = co_await (*tls)->stream().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return fail(tls_error_text(hec, (*tls)->stream().native_handle()));
    transport = std::move(*tls);
  } else {
    transport = std::make_unique<TcpTransport>(std::move(*socket));
  }

  std::shared_ptr<WebSocket> ws(new WebSocket(std::move(transport), random));
  auto hs = co_await ws->handshake(url);
  if (!hs) co_return fail(std::move(hs.error()));
  co_return ws;
}

asio::awaitable<Result<void>> WebSocket::handshake(const ServerUrl& url) {
  auto& s = *st_;
  auto key = ws::make_key(s.random);
  if (!key) co_return fail(std::move(key.error()));
  std::string request = ws::upgrade_request(url.request_target(), url.host_header(), *key);
  std::vector<asio::const_buffer> request_buffers(1, asio::buffer(request));
  auto [wec, n] = co_await transport_->write(std::move(request_buffers));
  if (wec) co_return fail(io_error_text(wec));

  // Read the response head; bytes after it already belong to frames.
  while (true) {
    auto head = ws::response_head_size(std::string_view(s.rbuf.data(), s.rend));
    if (!head) co_return fail(std::move(head.error()));
    if (*head) {
      s.rpos = **head;
      break;
    }
    auto [rec, got] = co_await transport_->read_some(
        asio::buffer(s.rbuf.data() + s.rend, s.rbuf.size() - s.rend));
    if (rec) {
      if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) {
        co_return fail(ws::protocol_error("Handshake not finished"));
      }
      co_return fail(io_error_text(rec));
    }
    s.rend += got;
  }
  co_return ws::check_response(std::string_view(s.rbuf.data(), s.rpos), *key);
}

// ---- Reading -------------------------------------------------------------------

asio::awaitable<Result<WsMessage>> WebSocket::read() {
  auto& s = *st_;
  std::optional<Result<WsMessage>> got;
  while (!got) {
    auto step = s.decoder.decode(std::string_view(s.rbuf.data() + s.rpos, s.rend - s.rpos));
    s.rpos += step.used;
    if (step.message) {
      got = std::move(step.message);
      break;
    }
    // All that was buffered is decoded: read more, a large payload's rest
    // straight into its message.
    if (s.read_cancelled) co_return fail(io_error_text(asio::error::operation_aborted));
    std::span<char> room = s.decoder.payload_room();
    bool direct = room.size() >= s.rbuf.size();
    s.rpos = s.rend = 0;
    auto into = direct ? asio::buffer(room.data(), room.size()) : asio::buffer(s.rbuf);
    auto [ec, n] = co_await transport_->read_some(into);
    if (ec) co_return fail(io_error_text(ec));
    s.last_arrival = std::chrono::steady_clock::now();
    if (direct) {
      got = s.decoder.commit_payload(n);
    } else {
      s.rend = n;
    }
  }
  co_return std::move(*got);
}

// ---- Writing -------------------------------------------------------------------

Result<ws::WireFrame> WebSocket::encode_control(ws::Opcode opcode, std::string payload) {
  auto& s = *st_;
  if (s.next_mask == s.masks.size()) {
    if (!s.random(s.masks)) return fail(random_failure_text());
    s.next_mask = 0;
  }
  std::array<unsigned char, 4> mask;
  std::memcpy(mask.data(), s.masks.data() + s.next_mask, 4);
  s.next_mask += 4;
  return ws::encode_frame(opcode, std::move(payload), mask);
}

Result<ws::WireFrame> WebSocket::encode_text(std::string text) {
  return encode_control(ws::Opcode::kText, std::move(text));
}

Result<ws::WireFrame> WebSocket::pong_for(const WsMessage& ping) {
  return encode_control(ws::Opcode::kPong, ping.data);
}

std::optional<Result<ws::WireFrame>> WebSocket::close_reply(const WsMessage& close) {
  if (st_->close_sent) return std::nullopt;
  return encode_control(ws::Opcode::kClose, ws::close_payload(close.close_code));
}

std::optional<Result<ws::WireFrame>> WebSocket::close_frame() {
  if (st_->close_sent) return std::nullopt;
  return encode_control(ws::Opcode::kClose, std::string());
}

asio::awaitable<WebSocket::Written> WebSocket::write_raw(std::vector<ws::WireFrame> frames) {
  auto& s = *st_;
  assert(!s.writing && "one writer at a time");
  Written written;  // (not built in the co_return: g++ 12 frees such parts twice)
  const std::string refused = ws::protocol_error("Sending after closing is not allowed");
  if (s.broken || s.close_sent) {
    written.status = fail(refused);
    co_return written;
  }
  // Nothing goes after a close frame.
  std::size_t count = 0;
  while (count < frames.size() && !s.close_sent) {
    if (frames[count++].opcode() == ws::Opcode::kClose) s.close_sent = true;
  }
  std::vector<std::size_t> frame_end(count);
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    bufs.push_back(asio::buffer(frames[i].head.bytes.data(), frames[i].head.size));
    if (!frames[i].payload.empty()) bufs.push_back(asio::buffer(frames[i].payload));
    frame_end[i] = (i ? frame_end[i - 1] : 0) + frames[i].size();
  }
  s.writing = true;
  auto [ec, n] = co_await transport_->write(std::move(bufs));
  s.writing = false;
  if (ec) {
    s.broken = true;
    // The frames that lie wholly within the bytes taken.
    written.taken = static_cast<std::size_t>(
        std::upper_bound(frame_end.begin(), frame_end.end(), n) - frame_end.begin());
    written.status = fail(io_error_text(ec));
    co_return written;
  }
  written.taken = count;
  if (count < frames.size()) written.status = fail(refused);
  co_return written;
}

asio::awaitable<Result<void>> WebSocket::write_text(std::string text) {
  auto frame = encode_text(std::move(text));
  if (!frame) co_return fail(std::move(frame.error()));
  std::vector<ws::WireFrame> frames;
  frames.push_back(std::move(*frame));
  auto written = co_await write_raw(std::move(frames));
  co_return std::move(written.status);
}

std::chrono::steady_clock::time_point WebSocket::last_arrival() const { return st_->last_arrival; }

std::size_t WebSocket::bytes_waiting() const {
  return st_->rend - st_->rpos + transport_->available();
}

}  // namespace tovra
