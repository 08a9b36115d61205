#pragma once

// The WebSocket frame codec of the client side, with no I/O: a decoder that
// turns the bytes a server sends into messages, and the encoding of the
// masked frames a client sends. Failures carry the texts the runner reports:
//   "WebSocket protocol error: Reserved bits are non-zero",
//   "Space limit exceeded: Message too long: 16777217 > 16777216",
//   "UTF-8 encoding error", ...
//
// Plain values: a Decoder belongs to one reader; the encoding functions may
// be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovra {

inline constexpr std::size_t kMaxMessageSize = 64u << 20;  // 67,108,864
inline constexpr std::size_t kMaxFrameSize = 16u << 20;    // 16,777,216

struct WsMessage {
  enum class Kind { kText, kBinary, kPing, kPong, kClose };
  Kind kind = Kind::kText;
  std::string data;                         // text, binary or ping payload; a close's reason
  std::optional<std::uint16_t> close_code;  // kClose only
};

namespace ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

std::string protocol_error(std::string_view what);  // "WebSocket protocol error: {what}"

// Decodes a server's (unmasked) frames into whole messages: data messages
// reassembled from their fragments (control frames may come between them),
// each control frame as a message of its own. Answers to pings and closes
// are the owner's business.
class Decoder {
 public:
  struct Step {
    std::size_t used = 0;                      // bytes of the input consumed
    std::optional<Result<WsMessage>> message;  // a whole message, or the failure
  };

  // Consumes bytes from the front of `in` until a message is complete or
  // has failed, or until `in` is used up (then `message` is empty). After a
  // failure the decoder stays failed: every later call returns the same
  // failure and consumes nothing.
  Step decode(std::string_view in);

  // For a reader that reads large payloads straight into the message: the
  // part of the current data frame's payload still to come (empty outside
  // a data frame's payload). The reader writes n bytes at its start and
  // calls commit_payload(n), which returns the message if it is complete.
  std::span<char> payload_room();
  std::optional<Result<WsMessage>> commit_payload(std::size_t n);

  // True at a frame boundary (nothing of a frame received).
  bool between_frames() const { return state_ == State::kHead && head_have_ == 0; }

 private:
  enum class State { kHead, kPayload, kFailed };

  // Each returns a finished message or failure, or nothing to go on.
  std::optional<Result<WsMessage>> take_head_bytes(std::string_view in, std::size_t& used);
  std::optional<Result<WsMessage>> begin_frame();
  std::optional<Result<WsMessage>> end_frame();
  std::optional<Result<WsMessage>> end_control();
  Result<WsMessage> failed(std::string text);

  State state_ = State::kHead;
  std::array<unsigned char, 14> head_{};
  std::size_t head_have_ = 0;
  bool fin_ = false;
  Opcode opcode_ = Opcode::kContinuation;
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  std::string control_;          // a control frame's payload
  // The data message being assembled: its bytes so far, then room for the
  // rest of the current frame (data_filled_ marks where that starts).
  std::string data_;
  std::size_t data_filled_ = 0;
  bool in_message_ = false;
  Opcode message_opcode_ = Opcode::kText;
  std::string error_;
};

// The head of a client frame (FIN set, masked) for a payload of `len` bytes.
struct FrameHead {
  std::array<unsigned char, 14> bytes{};
  std::uint8_t size = 0;
};
FrameHead frame_head(Opcode opcode, std::uint64_t len, std::array<unsigned char, 4> mask);

// XORs `data` with the mask, repeated from its first byte.
void apply_mask(std::span<char> data, std::array<unsigned char, 4> mask);

// One client frame as it goes on the wire: its head, then its payload
// (masked). Kept apart so that a large payload is written where it lies.
struct WireFrame {
  FrameHead head;
  std::string payload;
  std::size_t size() const { return head.size + payload.size(); }
  Opcode opcode() const { return static_cast<Opcode>(head.bytes[0] & 0x0f); }
};
// Masks `payload` in place and puts the head in front of it.
WireFrame encode_frame(Opcode opcode, std::string payload, std::array<unsigned char, 4> mask);

// A close frame's payload: the code in network order, or nothing.
std::string close_payload(std::optional<std::uint16_t> code);

// Whether a received close frame may carry this code.
bool close_code_allowed(std::uint16_t code);

}  // namespace ws
}  // namespace tovra
