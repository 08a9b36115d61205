// The failure text of a refused upgrade names where a redirect points, from
// the server's own header text: whatever the server sends, the text stays
// one line of printable UTF-8 of bounded length, and its hint is found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "net/connection_notes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  std::string text = tovra::http_error_text(302, "Found", head);
  if (!tovra::is_valid_utf8(text)) std::abort();
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  // 200 bytes shown, each written as at most "\u{10ffff}"
  if (text.size() > 64 + 200 * 10) std::abort();
  if (!tovra::failure_hint("connection error: dial failed: " + text)) std::abort();
  return 0;
}
