#include "computer/desktop_context_text.h"

#include <cstdint>

#include "core/utf8.h"

namespace tovra {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character starting at `i` and its length in bytes (valid UTF-8).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && is_white_space(decode_at(text, begin, len))) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> truncate_text(const std::optional<std::string>& text,
                                         std::size_t limit) {
  if (!text) return std::nullopt;
  std::string whole = is_valid_utf8(*text) ? *text : utf8_lossy(*text);
  std::string_view trimmed = trim_space(whole);
  if (trimmed.empty()) return std::nullopt;
  std::size_t chars = 0, i = 0;
  while (i < trimmed.size() && chars < limit) {
    ++i;
    while (i < trimmed.size() && is_continuation(static_cast<unsigned char>(trimmed[i]))) ++i;
    ++chars;
  }
  if (i == trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, i)) + "...";
}

}  // namespace tovra
