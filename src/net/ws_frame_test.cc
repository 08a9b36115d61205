#include "net/ws_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "testing/ws_frames.h"

namespace tovra::ws {
namespace {

constexpr auto frame = testing::server_frame;
constexpr auto head64 = testing::server_head64;

std::string describe(const WsMessage& m) {
  switch (m.kind) {
    case WsMessage::Kind::kText:
      return "text:" + m.data;
    case WsMessage::Kind::kBinary:
      return "binary:" + m.data;
    case WsMessage::Kind::kPing:
      return "ping:" + m.data;
    case WsMessage::Kind::kPong:
      return "pong:" + m.data;
    case WsMessage::Kind::kClose:
      return "close:" + (m.close_code ? std::to_string(*m.close_code) : std::string("none")) + ":" +
             m.data;
  }
  return "?";
}

struct Decoded {
  std::vector<std::string> messages;
  std::string error;
  bool operator==(const Decoded&) const = default;
  friend void PrintTo(const Decoded& d, std::ostream* os) {
    for (const auto& m : d.messages) *os << "[" << m.substr(0, 40) << "] ";
    *os << "error: " << d.error;
  }
};

// Feeds `bytes` in the pieces `cuts` makes (offsets where a piece ends),
// every message and the failure described.
Decoded decode_in_pieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  Decoder d;
  Decoded out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && out.error.empty(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    std::string_view piece = bytes.substr(from, to - from);
    from = to;
    while (true) {
      auto step = d.decode(piece);
      EXPECT_LE(step.used, piece.size());
      piece.remove_prefix(step.used);
      if (!step.message) break;
      if (!*step.message) {
        out.error = step.message->error();
        break;
      }
      out.messages.push_back(describe(**step.message));
    }
    if (out.error.empty()) {
      EXPECT_TRUE(piece.empty());
    }
  }
  return out;
}

TEST(FrameDecoder, MessagesAndFailuresWhateverThePieces) {
  struct Case {
    std::string name, bytes;
    Decoded want;
  } cases[] = {
      {"text", frame(0x81, "hello"), {{"text:hello"}, ""}},
      {"empty text", frame(0x81, ""), {{"text:"}, ""}},
      {"empty fragments", frame(0x01, "") + frame(0x00, "") + frame(0x80, ""), {{"text:"}, ""}},
      {"ping between fragments",
       frame(0x02, "he") + frame(0x89, "p") + frame(0x80, "llo"),
       {{"ping:p", "binary:hello"}, ""}},
      {"pong", frame(0x8a, "q"), {{"pong:q"}, ""}},
      {"lengths at the edges of the 7- and 16-bit forms",
       frame(0x82, std::string(125, 'a')) + frame(0x82, std::string(126, 'b')) +
           frame(0x82, std::string(65535, 'c')) + frame(0x82, std::string(65536, 'd')),
       {{"binary:" + std::string(125, 'a'), "binary:" + std::string(126, 'b'),
         "binary:" + std::string(65535, 'c'), "binary:" + std::string(65536, 'd')},
        ""}},
      {"binary need not be UTF-8", frame(0x82, "\xff"), {{"binary:\xff"}, ""}},
      {"close with code and reason",
       frame(0x88, std::string("\x03\xe9", 2) + "bye"),
       {{"close:1001:bye"}, ""}},
      {"close without code", frame(0x88, ""), {{"close:none:"}, ""}},
      {"close reason not UTF-8",
       frame(0x88, std::string("\x03\xe8\xff", 3)),
       {{}, "UTF-8 encoding error"}},
      {"close of one byte",
       frame(0x88, "x"),
       {{}, "WebSocket protocol error: Invalid close sequence"}},
      {"close code 1005",
       frame(0x88, std::string("\x03\xed", 2)),
       {{}, "WebSocket protocol error: Invalid close sequence"}},
      {"reserved bits",
       frame(0xc1, "x"),
       {{}, "WebSocket protocol error: Reserved bits are non-zero"}},
      {"masked frame",
       std::string("\x81\x81\x00\x00\x00\x00x", 7),
       {{}, "WebSocket protocol error: Received a masked frame from server"}},
      {"unknown data opcode",
       frame(0x87, ""),
       {{}, "WebSocket protocol error: Unknown data frame type: 7"}},
      {"unknown control opcode",
       frame(0x8f, ""),
       {{}, "WebSocket protocol error: Unknown control frame type: 15"}},
      {"fragmented control",
       frame(0x0a, ""),
       {{}, "WebSocket protocol error: Fragmented control frame"}},
      {"control of 126 bytes in the 64-bit form",
       head64(0x89, 126) + std::string(126, 'p'),
       {{}, "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"}},
      {"stray continuation",
       frame(0x80, "x"),
       {{}, "WebSocket protocol error: Continue frame but nothing to continue"}},
      {"binary inside a text message",
       frame(0x01, "a") + frame(0x82, "b"),
       {{}, "WebSocket protocol error: While waiting for more fragments received: Binary"}},
      {"text split inside a character",
       frame(0x01, "\xe2\x82") + frame(0x80, "\xac"),
       {{"text:\xe2\x82\xac"}, ""}},
      {"text not UTF-8", frame(0x81, "a\xc3"), {{}, "UTF-8 encoding error"}},
      {"frame one over 16 MiB",
       head64(0x82, (16u << 20) + 1),
       {{}, "Space limit exceeded: Message too long: 16777217 > 16777216"}},
      {"length with the top bit set",
       head64(0x82, 1ull << 63),
       {{}, "Space limit exceeded: Message too long: 9223372036854775808 > 16777216"}},
      {"messages after one another, the second cut short",
       frame(0x81, "one") + frame(0x81, "two").substr(0, 4),
       {{"text:one"}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_in_pieces(c.bytes, {}), c.want);
    // Two pieces, cut at every place of the first 300 bytes.
    for (std::size_t cut = 0; cut <= std::min<std::size_t>(c.bytes.size(), 300); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      ASSERT_EQ(decode_in_pieces(c.bytes, {cut}), c.want);
    }
    if (c.bytes.size() < 1000) {
      std::vector<std::size_t> every;
      for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
      EXPECT_EQ(decode_in_pieces(c.bytes, every), c.want) << "byte by byte";
    }
  }
}

TEST(FrameDecoder, MessageOverTheLimitAcrossFragments) {
  // Four frames of 16 MiB fill the 64 MiB; one more byte is refused before
  // its payload arrives.
  Decoder d;
  std::string chunk(16u << 20, 'a');
  for (std::uint8_t b0 : {0x01, 0x00, 0x00, 0x00}) {
    auto step = d.decode(head64(b0, chunk.size()));
    ASSERT_FALSE(step.message);
    step = d.decode(chunk);
    ASSERT_EQ(step.used, chunk.size());
    ASSERT_FALSE(step.message);
  }
  auto step = d.decode(head64(0x80, 1));
  ASSERT_TRUE(step.message);
  EXPECT_EQ(step.message->error(), "Space limit exceeded: Message too long: 67108865 > 67108864");
}

TEST(FrameDecoder, StaysFailed) {
  Decoder d;
  auto step = d.decode(frame(0xc1, "x"));
  ASSERT_TRUE(step.message && !*step.message);
  step = d.decode(frame(0x81, "fine"));
  EXPECT_EQ(step.used, 0u);
  ASSERT_TRUE(step.message && !*step.message);
  EXPECT_EQ(step.message->error(), "WebSocket protocol error: Reserved bits are non-zero");
}

TEST(FrameDecoder, PayloadReadStraightIntoTheMessage) {
  // A fragmented message whose second frame's payload is written into
  // payload_room() in three parts, then a ping decoded from bytes again.
  std::string first(1000, 'x'), second(300000, 'y');
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>('a' + i % 26);
  Decoder d;
  EXPECT_TRUE(d.payload_room().empty());
  auto step = d.decode(frame(0x02, first) + head64(0x80, second.size()));
  ASSERT_FALSE(step.message);
  EXPECT_FALSE(d.between_frames());
  std::size_t at = 0;
  for (std::size_t part : {std::size_t{1}, std::size_t{150000}, second.size() - 150001}) {
    auto room = d.payload_room();
    ASSERT_EQ(room.size(), second.size() - at);
    std::memcpy(room.data(), second.data() + at, part);
    at += part;
    auto done = d.commit_payload(part);
    ASSERT_EQ(done.has_value(), at == second.size());
    if (done) {
      ASSERT_TRUE(*done);
      EXPECT_EQ((*done)->kind, WsMessage::Kind::kBinary);
      EXPECT_TRUE((*done)->data == first + second);
    }
  }
  EXPECT_TRUE(d.between_frames());
  EXPECT_TRUE(d.payload_room().empty());
  step = d.decode(frame(0x89, "after"));
  ASSERT_TRUE(step.message && *step.message);
  EXPECT_EQ(describe(**step.message), "ping:after");
}

TEST(FrameDecoder, NoRoomInsideAControlFrame) {
  Decoder d;
  auto step = d.decode(frame(0x89, "abc").substr(0, 3));
  ASSERT_FALSE(step.message);
  EXPECT_TRUE(d.payload_room().empty());
}

// ---- Encoding ------------------------------------------------------------------

TEST(FrameEncoder, HeadsForEveryLengthForm) {
  const std::array<unsigned char, 4> mask{0x11, 0x22, 0x33, 0x44};
  struct Case {
    Opcode op;
    std::uint64_t len;
    std::vector<unsigned char> want;
  } cases[] = {
      {Opcode::kText, 0, {0x81, 0x80, 0x11, 0x22, 0x33, 0x44}},
      {Opcode::kPing, 125, {0x89, 0x80 | 125, 0x11, 0x22, 0x33, 0x44}},
      {Opcode::kText, 126, {0x81, 0x80 | 126, 0x00, 126, 0x11, 0x22, 0x33, 0x44}},
      {Opcode::kBinary, 65535, {0x82, 0x80 | 126, 0xff, 0xff, 0x11, 0x22, 0x33, 0x44}},
      {Opcode::kText, 65536, {0x81, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0, 0x11, 0x22, 0x33, 0x44}},
      {Opcode::kClose,
       0x123456789aull,
       {0x88, 0x80 | 127, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0x11, 0x22, 0x33, 0x44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    FrameHead h = frame_head(c.op, c.len, mask);
    EXPECT_EQ(std::vector<unsigned char>(h.bytes.begin(), h.bytes.begin() + h.size), c.want);
  }
}

TEST(FrameEncoder, MasksEveryByteFromTheStart) {
  const std::array<unsigned char, 4> mask{0xa5, 0x00, 0xff, 0x3c};
  for (std::size_t n = 0; n <= 37; ++n) {
    std::string payload;
    for (std::size_t i = 0; i < n; ++i) payload.push_back(static_cast<char>(i * 7 + 1));
    WireFrame f = encode_frame(Opcode::kText, payload, mask);
    ASSERT_EQ(f.size(), 6 + n);
    EXPECT_EQ(f.opcode(), Opcode::kText);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(f.payload[i]),
                static_cast<unsigned char>(payload[i]) ^ mask[i % 4])
          << "length " << n << " byte " << i;
    }
  }
}

TEST(FrameEncoder, ClosePayloads) {
  EXPECT_EQ(close_payload(std::nullopt), "");
  EXPECT_EQ(close_payload(1000), std::string("\x03\xe8", 2));
  EXPECT_EQ(close_payload(4002), std::string("\x0f\xa2", 2));
}

}  // namespace
}  // namespace tovra::ws
