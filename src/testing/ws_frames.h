#pragma once

// Frames as a server sends them (unmasked), for tests and benchmarks of the
// WebSocket layer.

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace tovra::testing
