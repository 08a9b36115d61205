#include "core/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tovra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPad = '=';
constexpr std::uint8_t kInvalid = 0xff;

// Two output symbols for every 12-bit value, in memory order.
constexpr std::array<std::array<char, 2>, 4096> kEncodePairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}();

constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (unsigned i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

// kDecodeAt[k][c]: the 6 bits of symbol c placed for position k of a quad,
// with bit 24 set for bytes outside the alphabet ("=" included), so four
// lookups OR-ed together give 24 data bits and one error bit.
constexpr std::uint32_t kBadBit = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kDecodeAt = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int k = 0; k < 4; ++k) {
    for (unsigned c = 0; c < 256; ++c) {
      t[k][c] = kDecode[c] == kInvalid ? kBadBit : std::uint32_t{kDecode[c]} << (18 - 6 * k);
    }
  }
  return t;
}();

inline std::uint32_t decode_quad(const unsigned char* p) {
  return kDecodeAt[0][p[0]] | kDecodeAt[1][p[1]] | kDecodeAt[2][p[2]] | kDecodeAt[3][p[3]];
}

inline void put_pair(char* out, unsigned v) { std::memcpy(out, kEncodePairs[v].data(), 2); }

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

// The first byte of p[0, n) outside the alphabet; there is one.
std::string first_invalid_symbol(const unsigned char* p, std::size_t n, std::size_t base) {
  for (std::size_t i = 0; i < n; ++i) {
    if (kDecode[p[i]] == kInvalid) return invalid_symbol(p[i], base + i);
  }
  return invalid_symbol(0, base);  // not reached
}

// Checks and decodes the final group of 1 to 4 bytes starting at `offset`,
// appending its bytes to `out`.
Result<void> decode_final_group(const unsigned char* p, std::size_t n, std::size_t offset,
                                char* out, std::size_t* written) {
  std::uint32_t bits = 0;
  std::size_t symbols = 0, pads = 0, first_pad = 0;
  unsigned char last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == kPad) {
      if (i < 2) return fail(invalid_symbol(kPad, offset + i));
      if (pads++ == 0) first_pad = i;
      continue;
    }
    if (pads > 0) return fail(invalid_symbol(kPad, offset + first_pad));
    if (kDecode[p[i]] == kInvalid) return fail(invalid_symbol(p[i], offset + i));
    bits |= std::uint32_t{kDecode[p[i]]} << (18 - 6 * symbols);
    last = p[i];
    ++symbols;
  }
  if (symbols < 2) return fail(fmt::format("Invalid input length: {}", offset + symbols));
  if ((symbols + pads) % 4 != 0) return fail("Invalid padding");
  const std::size_t bytes = symbols - 1;  // 2 symbols carry 1 byte, 3 carry 2, 4 carry 3
  if ((bits & (0xffffffu >> (8 * bytes))) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last, offset + symbols - 1));
  }
  for (std::size_t k = 0; k < bytes; ++k) out[k] = static_cast<char>(bits >> (16 - 8 * k));
  *written = bytes;
  return {};
}

// Writes the text of `bytes` at `out`, which has room for it.
void encode_into(std::string_view bytes, char* out) {
  auto in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // 12 input bytes per round from two 8-byte loads, of which 6 bytes each
  // are used; 8 loaded bytes must stay inside the input.
  for (; i + 14 <= n; i += 12, out += 16) {
    std::uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, in + i + 6, 8);
    a = __builtin_bswap64(a);
    b = __builtin_bswap64(b);
    put_pair(out, (a >> 52) & 0xfff);
    put_pair(out + 2, (a >> 40) & 0xfff);
    put_pair(out + 4, (a >> 28) & 0xfff);
    put_pair(out + 6, (a >> 16) & 0xfff);
    put_pair(out + 8, (b >> 52) & 0xfff);
    put_pair(out + 10, (b >> 40) & 0xfff);
    put_pair(out + 12, (b >> 28) & 0xfff);
    put_pair(out + 14, (b >> 16) & 0xfff);
  }
  for (; i + 3 <= n; i += 3, out += 4) {
    unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    put_pair(out, v >> 12);
    put_pair(out + 2, v & 0xfff);
  }
  if (n - i == 1) {
    out[0] = kAlphabet[in[i] >> 2];
    out[1] = kAlphabet[(in[i] & 3) << 4];
    out[2] = out[3] = '=';
  } else if (n - i == 2) {
    unsigned v = (unsigned{in[i]} << 8) | in[i + 1];
    out[0] = kAlphabet[v >> 10];
    out[1] = kAlphabet[(v >> 4) & 63];
    out[2] = kAlphabet[(v << 2) & 63];
    out[3] = '=';
  }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  encode_into(bytes, text.data());
  return text;
}

void base64_append(std::string& out, std::string_view bytes) {
  std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  encode_into(bytes, out.data() + at);
}

// Which error a malformed text gives, in this order:
//  1. Length 1 more than a multiple of 4 and a last byte that is neither a
//     symbol nor "=" (a stray line break, say): that byte, as an invalid
//     symbol, before anything else.
//  2. The first byte outside the alphabet, "=" included, among all groups
//     of four but the final group (the last 4 bytes, or the 1 to 3 left over).
//  3. In the final group, from its start: a "=" at its first or second
//     position, a symbol after a "=" (reported at the first "="), or a byte
//     outside the alphabet, each as an invalid symbol.
//  4. A final group of a single symbol: "Invalid input length: {length}".
//  5. Symbols and "=" not adding up to 4: "Invalid padding" (padding left
//     out, or one "=" where two belong).
//  6. Data bits left over in the last symbol: "Invalid last symbol".
Result<std::string> base64_decode(std::string_view text) {
  auto in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return std::string();
  const std::size_t rem = n % 4;
  if (rem == 1 && in[n - 1] != kPad && kDecode[in[n - 1]] == kInvalid) {
    return fail(invalid_symbol(in[n - 1], n - 1));
  }
  const std::size_t body = n - (rem == 0 ? 4 : rem);  // the groups before the final one

  // Room for the final group's 3 bytes also lets every quad store 4 bytes.
  std::string bytes(body / 4 * 3 + 3, '\0');
  char* out = bytes.data();
  std::size_t i = 0;
  for (; i + 8 <= body; i += 8, out += 6) {
    std::uint32_t a = decode_quad(in + i);
    std::uint32_t b = decode_quad(in + i + 4);
    if ((a | b) & kBadBit) return fail(first_invalid_symbol(in + i, 8, i));
    std::uint64_t w = __builtin_bswap64((std::uint64_t{a} << 40) | (std::uint64_t{b} << 16));
    std::memcpy(out, &w, 8);  // 2 bytes beyond are rewritten next
  }
  for (; i < body; i += 4, out += 3) {
    std::uint32_t a = decode_quad(in + i);
    if (a & kBadBit) return fail(first_invalid_symbol(in + i, 4, i));
    std::uint32_t w = __builtin_bswap32(a << 8);
    std::memcpy(out, &w, 4);  // likewise 1 byte
  }
  std::size_t last = 0;
  if (auto ok = decode_final_group(in + body, n - body, body, out, &last); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()) + last);
  return bytes;
}

}  // namespace tovra
