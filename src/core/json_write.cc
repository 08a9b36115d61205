#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/json.h"

namespace tovra::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Marks the bytes of `w` that need an escape (control characters, '"' and
// '\\') in their high bit. Only the lowest marked byte is exact.
std::uint64_t escape_marks(std::uint64_t w) {
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) &
         kHighs;
}

std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Index of the first byte at or after `i` that needs an escape, or `n`.
std::size_t next_escape(const char* p, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 32 <= n && !(escape_marks(load(p + i)) | escape_marks(load(p + i + 8)) |
                            escape_marks(load(p + i + 16)) | escape_marks(load(p + i + 24)))) {
      i += 32;
    }
    while (i + 8 <= n) {
      if (std::uint64_t t = escape_marks(load(p + i))) return i + (std::countr_zero(t) >> 3);
      i += 8;
    }
  }
  while (i < n && !needs_escape(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

void write_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

template <class I>
void write_integer(std::string& out, I i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits, laid out as plain decimals between 1e-5 and
// 1e16 ("0.0001", "1.5", "1000.0") and with an exponent outside it ("1e16",
// "1.5e-7").
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0) {
    out += "0.0";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "d.ddde±xx"
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view ex = sci.substr(e + 1);
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (length <= point && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    write_integer(out, point - 1);
  }
}

std::size_t estimate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.as_string().size() + 2;
    case Value::Kind::kArray: {
      std::size_t n = 2;
      for (const Value& e : v.as_array()) n += estimate(e) + 1;
      return n;
    }
    case Value::Kind::kObject: {
      std::size_t n = 2;
      for (const Member& m : v.as_object()) n += m.key.size() + 4 + estimate(m.value);
      return n;
    }
    default:
      return 24;
  }
}

void write_value(std::string& out, const Value& v);

void write_object(std::string& out, const Object& members) {
  auto emit = [&out](const Member& m, bool first) {
    if (!first) out.push_back(',');
    write_string(out, m.key);
    out.push_back(':');
    write_value(out, m.value);
  };
  auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
  out.push_back('{');
  if (std::is_sorted(members.begin(), members.end(), less)) {
    for (std::size_t i = 0; i < members.size(); ++i) emit(members[i], i == 0);
  } else {
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const Member& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [&](const Member* a, const Member* b) { return less(*a, *b); });
    for (std::size_t i = 0; i < order.size(); ++i) emit(*order[i], i == 0);
  }
  out.push_back('}');
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      write_integer(out, v.as_int());
      return;
    case Value::Kind::kUint:
      write_integer(out, v.as_uint());
      return;
    case Value::Kind::kDouble:
      write_double(out, v.as_double());
      return;
    case Value::Kind::kString:
      write_string(out, v.as_string());
      return;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject:
      write_object(out, v.as_object());
      return;
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = next_escape(p, i, s.size());
    out.append(p + i, j - i);
    if (j == s.size()) break;
    write_escape(out, static_cast<unsigned char>(p[j]));
    i = j + 1;
  }
  out.push_back('"');
}

std::size_t write_size_hint(const Value& v) { return estimate(v); }

void write_to(std::string& out, const Value& v) {
  out.reserve(out.size() + estimate(v));
  write_value(out, v);
}

std::string write(const Value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

}  // namespace tovra::json
