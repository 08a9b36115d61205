#include "core/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tovra {
namespace {

static_assert(std::endian::native == std::endian::little, "the word scan assumes little endian");

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Checks the multi-byte sequence whose lead byte p[0] is >= 0x80 against
// the well-formed byte ranges of Unicode (Table 3-7). Returns its length,
// or 0 when it is ill-formed; then *bad is the length of its maximal
// invalid subpart (at least 1), the part one U+FFFD replaces.
inline std::size_t check_sequence(const unsigned char* p, std::size_t n, std::size_t* bad) {
  const unsigned char b = p[0];
  std::size_t trail;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    trail = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    trail = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    trail = 3;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;  // continuation byte, C0, C1 or F5..FF
    return 0;
  }
  for (std::size_t i = 1; i <= trail; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) {
      *bad = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return trail + 1;
}

// Length of the longest well-formed prefix of p[0, n). When it is shorter
// than n, *bad receives the length of the maximal invalid subpart after it.
std::size_t valid_prefix(const unsigned char* p, std::size_t n, std::size_t* bad) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs go a word at a time; a word with a high bit set skips
    // straight to its first non-ASCII byte.
    while (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & kHighBits) == 0) {
        i += 16;
        continue;
      }
      std::uint64_t ma = a & kHighBits;
      if (ma != 0) {
        i += static_cast<std::size_t>(std::countr_zero(ma)) / 8;
      } else {
        i += 8 + static_cast<std::size_t>(std::countr_zero(b & kHighBits)) / 8;
      }
      break;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = check_sequence(p + i, n - i, bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad;
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  return valid_prefix(p, bytes.size(), &bad) == bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t bad = 0;
  std::size_t good = valid_prefix(p, n, &bad);
  if (good == n) return std::string(bytes);

  std::string out;
  out.reserve(n + n / 8 + 3);
  std::size_t i = 0;
  while (true) {
    out.append(bytes.data() + i, good);
    i += good;
    if (i == n) break;
    out.append(kReplacement, 3);
    i += bad;
    good = valid_prefix(p + i, n - i, &bad);
  }
  return out;
}

std::string truncate_bytes(std::string_view bytes, std::size_t limit) {
  return utf8_lossy(bytes.substr(0, limit));
}

}  // namespace tovra
