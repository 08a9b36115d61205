// The server's answer to the WebSocket upgrade: measuring its head and
// checking it never fails but with a text; a head is found only within the
// limit, and only a status 101 with the right accept value passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/ws_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  auto head = tovra::ws::response_head_size(input);
  if (!head) {
    if (head.error().empty() || input.size() < tovra::ws::kMaxResponseHead) std::abort();
    return 0;
  }
  if (!*head) return 0;
  if (**head > input.size() || **head > tovra::ws::kMaxResponseHead) std::abort();
  std::string_view text = input.substr(0, **head);
  auto checked = tovra::ws::check_response(text, kKey);
  if (checked) {
    if (text.substr(0, 7) != "HTTP/1." || text.substr(9, 3) != "101") std::abort();
    if (text.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string_view::npos) std::abort();
  } else if (checked.error().empty()) {
    std::abort();
  }
  return 0;
}
