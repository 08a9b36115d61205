#include "net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <span>

#include "testing/ws_frames.h"

namespace tovra {
namespace {

namespace asio = boost::asio;
constexpr auto frame = testing::server_frame;
constexpr auto header_only = testing::server_head64;

// Serves scripted bytes in chunks of at most `chunk`, then end of file;
// records what is written.
class FakeTransport : public Transport {
 public:
  FakeTransport(std::string in, std::size_t chunk, std::string* written)
      : in_(std::move(in)), chunk_(chunk), written_(written) {}
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer b) override {
    if (pos_ == in_.size()) co_return std::tuple{asio::error::make_error_code(asio::error::eof), 0};
    std::size_t n = std::min({b.size(), chunk_, in_.size() - pos_});
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return std::tuple{boost::system::error_code{}, n};
  }
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(
      std::vector<asio::const_buffer> bufs) override {
    std::size_t n = 0;
    for (auto& b : bufs) {
      written_->append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    co_return std::tuple{boost::system::error_code{}, n};
  }
  void close() override {}
  void arm_read_cancel() override {}
  void cancel_read() override {}

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::string* written_;
};

struct Outcome {
  std::vector<std::string> messages;  // "text:..", "binary:..", "ping:..", "close:1000"
  std::string error;
  std::string written;
};

Outcome read_all(const std::string& bytes, std::size_t chunk) {
  asio::io_context io;
  Outcome out;
  auto ws = WebSocket::over(std::make_unique<FakeTransport>(bytes, chunk, &out.written));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (true) {
          auto m = co_await ws->read();
          if (!m) {
            out.error = m.error();
            co_return;
          }
          switch (m->kind) {
            case WsMessage::Kind::kText:
              out.messages.push_back("text:" + m->data);
              break;
            case WsMessage::Kind::kBinary:
              out.messages.push_back("binary:" + m->data);
              break;
            case WsMessage::Kind::kPing:
              out.messages.push_back("ping:" + m->data);
              break;
            case WsMessage::Kind::kPong:
              out.messages.push_back("pong:" + m->data);
              break;
            case WsMessage::Kind::kClose:
              out.messages.push_back("close:" + (m->close_code ? std::to_string(*m->close_code)
                                                               : std::string("none")));
              co_return;
          }
        }
      },
      asio::detached);
  io.run();
  return out;
}

TEST(WebSocketRead, FramesAndFailures) {
  const std::string kReset = "WebSocket protocol error: Connection reset without closing handshake";
  struct Case {
    std::string name, bytes;
    std::vector<std::string> messages;
    std::string error;
  } cases[] = {
      {"text then eof", frame(0x81, "hello"), {"text:hello"}, kReset},
      {"fragmented text with a ping between",
       frame(0x01, "he") + frame(0x89, "p") + frame(0x80, "llo"),
       {"ping:p", "text:hello"},
       kReset},
      {"16-bit length",
       frame(0x82, std::string(300, 'x')),
       {"binary:" + std::string(300, 'x')},
       kReset},
      {"close with code", frame(0x88, std::string("\x0f\xa2", 2)), {"close:4002"}, ""},
      {"close without code", frame(0x88, ""), {"close:none"}, ""},
      {"close of one byte",
       frame(0x88, "x"),
       {},
       "WebSocket protocol error: Invalid close sequence"},
      {"close with reserved code",
       frame(0x88, std::string("\x03\xed", 2)),
       {},
       "WebSocket protocol error: Invalid close sequence"},
      {"reserved bits",
       frame(0xc1, "x"),
       {},
       "WebSocket protocol error: Reserved bits are non-zero"},
      {"masked from server",
       std::string("\x81\x81\x00\x00\x00\x00x", 7),
       {},
       "WebSocket protocol error: Received a masked frame from server"},
      {"unknown data opcode",
       frame(0x83, ""),
       {},
       "WebSocket protocol error: Unknown data frame type: 3"},
      {"unknown control opcode",
       frame(0x8b, ""),
       {},
       "WebSocket protocol error: Unknown control frame type: 11"},
      {"fragmented control",
       frame(0x09, ""),
       {},
       "WebSocket protocol error: Fragmented control frame"},
      {"big control",
       frame(0x89, std::string(126, 'p')),
       {},
       "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"},
      {"stray continuation",
       frame(0x80, "x"),
       {},
       "WebSocket protocol error: Continue frame but nothing to continue"},
      {"new message inside fragments",
       frame(0x01, "a") + frame(0x81, "b"),
       {},
       "WebSocket protocol error: While waiting for more fragments received: Text"},
      {"invalid utf-8", frame(0x81, "\xc3\x28"), {}, "UTF-8 encoding error"},
      {"utf-8 split across fragments",
       frame(0x01, "\xc3") + frame(0x80, "\xa9"),
       {"text:\xc3\xa9"},
       kReset},
      {"frame over 16 MiB",
       header_only(0x81, (16u << 20) + 1),
       {},
       "Space limit exceeded: Message too long: 16777217 > 16777216"},
      {"message over 64 MiB",
       header_only(0x01, 16u << 20) + std::string(16u << 20, 'a') + header_only(0x00, 16u << 20) +
           std::string(16u << 20, 'a') + header_only(0x00, 16u << 20) +
           std::string(16u << 20, 'a') + header_only(0x00, 16u << 20) +
           std::string(16u << 20, 'a') + header_only(0x80, 1),
       {},
       "Space limit exceeded: Message too long: 67108865 > 67108864"},
      {"eof inside a frame", frame(0x81, "hello").substr(0, 4), {}, kReset},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1} << 30, std::size_t{1}}) {
      if (chunk == 1 && c.bytes.size() > 4096) continue;
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte by byte)" : ""));
      auto out = read_all(c.bytes, chunk);
      EXPECT_EQ(out.messages, c.messages);
      EXPECT_EQ(out.error, c.error);
    }
  }
}

TEST(WebSocketWrite, SendsOneMaskedFrame) {
  asio::io_context io;
  std::string written;
  auto ws = WebSocket::over(std::make_unique<FakeTransport>("", 1, &written));
  std::string text(70000, 'z');
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await ws->write_text(text)); },
      asio::detached);
  io.run();
  ASSERT_EQ(written.size(), 2 + 8 + 4 + text.size());
  EXPECT_EQ(static_cast<unsigned char>(written[0]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(written[1]), 0x80 | 127);
  const char* mask = written.data() + 10;
  for (std::size_t i = 0; i < text.size(); i += 997) {
    ASSERT_EQ(static_cast<char>(written[14 + i] ^ mask[i % 4]), 'z') << i;
  }
}

// Pings and closes are the owner's to answer, through its writer.
TEST(WebSocketRead, LeavesAnswersToTheOwner) {
  auto out = read_all(frame(0x89, "abc") + frame(0x88, std::string("\x03\xe8", 2)), 1 << 20);
  EXPECT_EQ(out.messages, (std::vector<std::string>{"ping:abc", "close:1000"}));
  EXPECT_EQ(out.written, "");
}

// Unmasks the client frames in `wire`: "opcode:payload" each.
std::vector<std::string> client_frames(std::string_view wire) {
  std::vector<std::string> frames;
  while (wire.size() >= 6) {
    auto op = static_cast<unsigned char>(wire[0]) & 0x0f;
    std::size_t len = static_cast<unsigned char>(wire[1]) & 0x7f;
    EXPECT_LT(len, 126u);
    std::string payload(wire.substr(6, len));
    for (std::size_t i = 0; i < len; ++i)
      payload[i] = static_cast<char>(payload[i] ^ wire[2 + i % 4]);
    frames.push_back(std::to_string(op) + ":" + payload);
    wire.remove_prefix(6 + len);
  }
  EXPECT_TRUE(wire.empty());
  return frames;
}

TEST(WebSocketWrite, OwnerWritesAnswersAndNothingAfterAClose) {
  asio::io_context io;
  std::string written;
  auto ws = WebSocket::over(std::make_unique<FakeTransport>("", 1, &written));
  WsMessage ping{WsMessage::Kind::kPing, "p1", std::nullopt};
  WsMessage close{WsMessage::Kind::kClose, "bye", 4002};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<ws::WireFrame> frames;
        frames.push_back(*ws->encode_text("a"));
        frames.push_back(*ws->pong_for(ping));
        frames.push_back(**ws->close_reply(close));
        frames.push_back(*ws->encode_text("late"));
        auto w = co_await ws->write_raw(std::move(frames));
        EXPECT_EQ(w.taken, 3u);
        EXPECT_EQ(w.status.error(),
                  "WebSocket protocol error: Sending after closing is not allowed");
        EXPECT_FALSE(ws->close_reply(close).has_value());
        EXPECT_FALSE(ws->close_frame().has_value());
        EXPECT_EQ((co_await ws->write_text("later")).error(),
                  "WebSocket protocol error: Sending after closing is not allowed");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(client_frames(written),
            (std::vector<std::string>{"1:a", "10:p1", "8:" + std::string("\x0f\xa2", 2)}));
}

TEST(WebSocketWrite, NoRandomBytesNoFrame) {
  asio::io_context io;
  std::string written;
  auto no_random = [](std::span<unsigned char>) { return false; };
  auto ws =
      WebSocket::over(std::make_unique<FakeTransport>(frame(0x89, "x"), 1 << 20, &written), no_random);
  const std::string kText = "IO error: no random bytes: the generator failed";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_EQ((co_await ws->write_text("a")).error(), kText);
        EXPECT_EQ(ws->encode_control(ws::Opcode::kPing, "").error(), kText);
        EXPECT_EQ(ws->close_frame()->error(), kText);
        // A ping still reads; its answer cannot be masked.
        auto m = co_await ws->read();
        EXPECT_TRUE(m && m->kind == WsMessage::Kind::kPing);
        if (m) {
          EXPECT_EQ(ws->pong_for(*m).error(), kText);
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace tovra
