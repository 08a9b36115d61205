// WebSocket frame decoding: whatever the bytes, the messages and the
// failure do not depend on how the bytes arrive (all at once, in small
// pieces, or with payloads written straight into the message), a text
// message is valid UTF-8, and no message exceeds the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "net/ws_frame.h"

namespace {

using tovra::WsMessage;

std::vector<std::string> run(std::string_view in, std::size_t piece, bool direct) {
  tovra::ws::Decoder d;
  std::vector<std::string> out;
  auto take = [&out](const tovra::Result<WsMessage>& m) {
    if (!m) {
      out.push_back("error:" + m.error());
      return false;
    }
    if (m->data.size() > tovra::kMaxMessageSize) std::abort();
    if (m->kind == WsMessage::Kind::kText && !tovra::is_valid_utf8(m->data)) std::abort();
    out.push_back(std::to_string(static_cast<int>(m->kind)) + ":" +
                  (m->close_code ? std::to_string(*m->close_code) : "") + ":" + m->data);
    return true;
  };
  while (!in.empty()) {
    auto room = d.payload_room();
    if (direct && !room.empty()) {
      std::size_t n = std::min({room.size(), in.size(), piece});
      std::memcpy(room.data(), in.data(), n);
      in.remove_prefix(n);
      if (auto m = d.commit_payload(n); m && !take(*m)) return out;
      continue;
    }
    auto step = d.decode(in.substr(0, piece));
    if (step.used > std::min(in.size(), piece)) std::abort();
    in.remove_prefix(step.used);
    if (step.message && !take(*step.message)) {
      // Failed for good.
      if (d.decode("\x81\x00").used != 0) std::abort();
      return out;
    }
    if (!step.message && step.used == 0 && !in.empty()) std::abort();  // stuck
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 16;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = run(input, input.size() + 1, false);
  if (run(input, piece, false) != whole) std::abort();
  if (run(input, piece, true) != whole) std::abort();
  return 0;
}
