#pragma once

// Frames as a server sends them (unmasked), for tests and benchmarks of the
// WebSocket layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::testing {

// A frame with first byte `b0` (FIN, opcode) and `payload`, its length in
// the shortest form.
inline std::string server_frame(std::uint8_t b0, std::string_view payload) {
  std::string f(1, static_cast<char>(b0));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  return f + std::string(payload);
}

// Only the head of a frame, its length `len` in the 64-bit form.
inline std::string server_head64(std::uint8_t b0, std::uint64_t len) {
  std::string f(1, static_cast<char>(b0));
  f.push_back(127);
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(len >> (8 * i)));
  return f;
}

// The frames a client wrote, unmasked: (opcode, payload) each. Stops at
// the first incomplete frame.
inline std::vector<std::pair<int, std::string>> client_frames(std::string_view wire) {
  std::vector<std::pair<int, std::string>> frames;
  while (wire.size() >= 2) {
    int op = static_cast<unsigned char>(wire[0]) & 0x0f;
    std::uint64_t len = static_cast<unsigned char>(wire[1]) & 0x7f;
    std::size_t at = 2;
    if (len >= 126) {
      std::size_t bytes = len == 126 ? 2 : 8;
      if (wire.size() < at + bytes) break;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        len = len << 8 | static_cast<unsigned char>(wire[at + i]);
      at += bytes;
    }
    if (wire.size() < at + 4 + len) break;
    std::string_view mask = wire.substr(at, 4);
    std::string payload(wire.substr(at + 4, len));
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    frames.emplace_back(op, std::move(payload));
    wire.remove_prefix(at + 4 + len);
  }
  return frames;
}

}  // namespace tovra::testing
