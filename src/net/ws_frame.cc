#include "net/ws_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "core/utf8.h"

namespace tovra::ws {

namespace {

std::string capacity_error(std::uint64_t size, std::size_t max) {
  return fmt::format("Space limit exceeded: Message too long: {} > {}", size, max);
}

bool is_control(Opcode op) { return static_cast<std::uint8_t>(op) & 0x08; }

}  // namespace

std::string protocol_error(std::string_view what) {
  return fmt::format("WebSocket protocol error: {}", what);
}

bool close_code_allowed(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

// ---- Decoding ------------------------------------------------------------------

Result<WsMessage> Decoder::failed(std::string text) {
  state_ = State::kFailed;
  error_ = text;
  return fail(std::move(text));
}

Decoder::Step Decoder::decode(std::string_view in) {
  Step step;
  if (state_ == State::kFailed) {
    step.message = fail(error_);
    return step;
  }
  while (true) {
    if (state_ == State::kHead) {
      step.message = take_head_bytes(in.substr(step.used), step.used);
      if (step.message || state_ == State::kHead) return step;
    }
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - step.used));
    if (is_control(opcode_)) {
      control_.append(in.data() + step.used, n);
    } else {
      std::memcpy(data_.data() + data_filled_, in.data() + step.used, n);
      data_filled_ += n;
    }
    step.used += n;
    remaining_ -= n;
    if (remaining_ > 0) return step;  // input used up
    step.message = end_frame();
    if (step.message) return step;
  }
}

std::optional<Result<WsMessage>> Decoder::take_head_bytes(std::string_view in, std::size_t& used) {
  auto need = [this]() -> std::size_t {
    if (head_have_ < 2) return 2;
    auto len = head_[1] & 0x7f;
    return len == 126 ? 4 : len == 127 ? 10 : 2;
  };
  while (head_have_ < need()) {
    if (in.empty()) return std::nullopt;
    std::size_t n = std::min(need() - head_have_, in.size());
    std::memcpy(head_.data() + head_have_, in.data(), n);
    head_have_ += n;
    in.remove_prefix(n);
    used += n;
    if (head_have_ == 2) {
      if (head_[0] & 0x70) return failed(protocol_error("Reserved bits are non-zero"));
      if (head_[1] & 0x80) return failed(protocol_error("Received a masked frame from server"));
    }
  }
  return begin_frame();
}

std::optional<Result<WsMessage>> Decoder::begin_frame() {
  fin_ = head_[0] & 0x80;
  auto op = static_cast<unsigned>(head_[0] & 0x0f);
  opcode_ = static_cast<Opcode>(op);
  std::uint64_t len = head_[1] & 0x7f;
  if (len == 126) {
    len = (std::uint64_t{head_[2]} << 8) | head_[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | head_[i];
  }
  head_have_ = 0;

  if (is_control(opcode_)) {
    if (op > 0x0a) return failed(protocol_error(fmt::format("Unknown control frame type: {}", op)));
    if (!fin_) return failed(protocol_error("Fragmented control frame"));
    if (len > 125) {
      return failed(protocol_error("Control frame too big (payload must be 125 bytes or less)"));
    }
    control_.clear();
  } else {
    if (op > 0x02) return failed(protocol_error(fmt::format("Unknown data frame type: {}", op)));
    if (op == 0x00 && !in_message_) {
      return failed(protocol_error("Continue frame but nothing to continue"));
    }
    if (op != 0x00 && in_message_) {
      return failed(protocol_error(fmt::format("While waiting for more fragments received: {}",
                                               op == 0x01 ? "Text" : "Binary")));
    }
    if (len > kMaxFrameSize) return failed(capacity_error(len, kMaxFrameSize));
    if (data_filled_ + len > kMaxMessageSize) {
      return failed(capacity_error(data_filled_ + len, kMaxMessageSize));
    }
    if (op != 0x00) {
      in_message_ = true;
      message_opcode_ = opcode_;
    }
    std::size_t want = data_filled_ + static_cast<std::size_t>(len);
    if (data_.capacity() < want) {
      // A fragmented message grows by half at least, not frame by frame.
      if (!fin_) want = std::max(want, std::min(data_.capacity() * 3 / 2, kMaxMessageSize));
      data_.reserve(want);
    }
    data_.resize(data_filled_ + static_cast<std::size_t>(len));
  }
  remaining_ = len;
  state_ = State::kPayload;
  return std::nullopt;
}

std::optional<Result<WsMessage>> Decoder::end_frame() {
  state_ = State::kHead;
  if (is_control(opcode_)) return end_control();
  if (!fin_) return std::nullopt;
  if (message_opcode_ == Opcode::kText && !is_valid_utf8(data_)) {
    return failed("UTF-8 encoding error");
  }
  WsMessage msg;
  msg.kind = message_opcode_ == Opcode::kText ? WsMessage::Kind::kText : WsMessage::Kind::kBinary;
  msg.data = std::exchange(data_, std::string());
  data_filled_ = 0;
  in_message_ = false;
  return msg;
}

std::optional<Result<WsMessage>> Decoder::end_control() {
  WsMessage msg;
  if (opcode_ == Opcode::kPing || opcode_ == Opcode::kPong) {
    msg.kind = opcode_ == Opcode::kPing ? WsMessage::Kind::kPing : WsMessage::Kind::kPong;
    msg.data = std::move(control_);
    control_.clear();
    return msg;
  }
  msg.kind = WsMessage::Kind::kClose;
  if (control_.size() == 1) return failed(protocol_error("Invalid close sequence"));
  if (control_.size() >= 2) {
    auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                           static_cast<unsigned char>(control_[1]));
    if (!close_code_allowed(code)) return failed(protocol_error("Invalid close sequence"));
    std::string_view reason = std::string_view(control_).substr(2);
    if (!is_valid_utf8(reason)) return failed("UTF-8 encoding error");
    msg.close_code = code;
    msg.data = std::string(reason);
  }
  return msg;
}

std::span<char> Decoder::payload_room() {
  if (state_ != State::kPayload || is_control(opcode_)) return {};
  return {data_.data() + data_filled_, static_cast<std::size_t>(remaining_)};
}

std::optional<Result<WsMessage>> Decoder::commit_payload(std::size_t n) {
  assert(state_ == State::kPayload && !is_control(opcode_) && n <= remaining_);
  data_filled_ += n;
  remaining_ -= n;
  if (remaining_ > 0) return std::nullopt;
  return end_frame();
}

// ---- Encoding ------------------------------------------------------------------

namespace {

// Written where the head stays: a head built elsewhere and copied costs
// more than the masking of a small payload (the copy waits on the bytes
// just stored).
void write_head(FrameHead& head, Opcode opcode, std::uint64_t len,
                std::array<unsigned char, 4> mask) {
  auto& b = head.bytes;
  std::size_t h = 0;
  b[h++] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(opcode));
  if (len < 126) {
    b[h++] = static_cast<unsigned char>(0x80 | len);
  } else if (len <= 0xffff) {
    b[h++] = 0x80 | 126;
    b[h++] = static_cast<unsigned char>(len >> 8);
    b[h++] = static_cast<unsigned char>(len);
  } else {
    b[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) b[h++] = static_cast<unsigned char>(len >> (8 * i));
  }
  std::memcpy(b.data() + h, mask.data(), 4);
  head.size = static_cast<std::uint8_t>(h + 4);
}

}  // namespace

FrameHead frame_head(Opcode opcode, std::uint64_t len, std::array<unsigned char, 4> mask) {
  FrameHead head;
  write_head(head, opcode, len, mask);
  return head;
}

void apply_mask(std::span<char> data, std::array<unsigned char, 4> mask) {
  std::uint32_t mask4;
  std::memcpy(&mask4, mask.data(), 4);
  const std::uint64_t mask8 = (std::uint64_t{mask4} << 32) | mask4;  // the 4 bytes twice
  char* d = data.data();
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    w ^= mask8;
    std::memcpy(d + i, &w, 8);
  }
  for (; i < data.size(); ++i) d[i] = static_cast<char>(d[i] ^ mask[i & 3]);
}

WireFrame encode_frame(Opcode opcode, std::string payload, std::array<unsigned char, 4> mask) {
  WireFrame frame;
  write_head(frame.head, opcode, payload.size(), mask);
  apply_mask(payload, mask);
  frame.payload = std::move(payload);
  return frame;
}

std::string close_payload(std::optional<std::uint16_t> code) {
  if (!code) return {};
  return {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xff)};
}

}  // namespace tovra::ws
