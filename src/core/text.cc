#include "core/text.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace tovra {
namespace {

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  return !(c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb));
}

const char* quoted_escape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\0':
      return "\\0";
    default:
      return nullptr;
  }
}

void append_escaped(std::string& out, std::string_view input, bool quoted) {
  const std::string text = utf8_lossy(input);
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (text[i + k] & 0x3f);
    if (const char* esc = quoted ? quoted_escape(c) : nullptr) {
      out += esc;
    } else if (is_printable(c)) {
      out.append(text, i, len);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    i += len;
  }
}

// The longest prefix of `text` of at most `n` bytes that does not end
// inside a UTF-8 sequence.
std::size_t char_boundary(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text.size();
  std::size_t back = 0;
  while (n > 0 && back < 3 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
    --n;
    ++back;
  }
  return n;
}

}  // namespace

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string quote_cut(std::string_view text, std::size_t budget) {
  // Escaping only adds bytes, so at most the first `budget` bytes fit.
  std::size_t n = char_boundary(text, budget);
  std::string quoted = debug_quote(text.substr(0, n));
  if (quoted.size() > budget + 2) {
    // Escapes took room: the longest prefix that fits, by bisection
    // (prefix `lo` fits, prefix `hi` does not).
    std::size_t lo = 0, hi = n;
    while (hi - lo > 1) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (debug_quote(text.substr(0, mid)).size() <= budget + 2) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    n = char_boundary(text, lo);
    quoted = debug_quote(text.substr(0, n));
    while (quoted.size() > budget + 2 && n > 0) {
      n = char_boundary(text, n - 1);
      quoted = debug_quote(text.substr(0, n));
    }
  }
  if (n < text.size()) quoted += fmt::format("\u2026(+{} bytes)", text.size() - n);
  return quoted;
}

}  // namespace tovra
