#include "core/json.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

namespace tovra::json {

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

Object object(std::initializer_list<Member> members) { return Object(members); }

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Marks (high bit of each byte) the bytes of `w` that end a plain run in a
// string: '"', '\\', control characters and non-ASCII bytes. Only the
// lowest marked byte is exact; that is the one used.
std::uint64_t string_stops(std::uint64_t w) {
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  std::uint64_t t =
      ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w;
  return t & kHighs;
}

bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Index of the first byte at or after `i` that is not plain string text.
std::size_t skip_plain(const char* p, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 32 <= n && !(string_stops(load(p + i)) | string_stops(load(p + i + 8)) |
                            string_stops(load(p + i + 16)) | string_stops(load(p + i + 24)))) {
      i += 32;
    }
    while (i + 8 <= n) {
      if (std::uint64_t t = string_stops(load(p + i))) return i + (std::countr_zero(t) >> 3);
      i += 8;
    }
  }
  while (i < n && is_plain(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Length of the well-formed UTF-8 sequence at p[0] (which is >= 0x80), or
// 0 when it is not one: no overlong forms, surrogates or values past
// U+10FFFF.
std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// True when the magnitude of the number `t` (valid JSON, not zero) is
// below 1; tells underflow from overflow when conversion is out of range.
bool below_one(std::string_view t) {
  std::size_t e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  std::int64_t exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    bool minus = x.front() == '-';
    if (x.front() == '+' || x.front() == '-') x.remove_prefix(1);
    for (char c : x) exp10 = std::min<std::int64_t>(exp10 * 10 + (c - '0'), 1'000'000'000);
    if (minus) exp10 = -exp10;
  }
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  std::size_t first = mantissa.find_first_of("123456789");
  // The leading significant digit stands for 10^(point - first - 1) or,
  // after the point, 10^(point - first).
  auto lead = static_cast<std::int64_t>(point) - static_cast<std::int64_t>(first);
  if (first < point) --lead;
  return lead + exp10 < 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned read_hex4(const char* p) {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 4) | static_cast<unsigned>(hex_value(p[k]));
  return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the body of a string whose escapes have already been checked.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());  // escapes only shrink the text
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t j = raw.find('\\', i);
    if (j == std::string_view::npos) j = raw.size();
    out.append(raw.data() + i, j - i);
    if (j == raw.size()) break;
    char e = raw[j + 1];
    i = j + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = read_hex4(raw.data() + i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = read_hex4(raw.data() + i + 2);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        out.push_back(e);
        break;  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace

ParseError Reader::error_at(std::string message, std::size_t end) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* p = text_.data();
  while (const void* nl = std::memchr(p + line_start, '\n', end - line_start)) {
    line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
    ++line;
  }
  return ParseError{std::move(message), line, end - line_start};
}

ParseError Reader::error(std::string message) const { return error_at(std::move(message), pos_); }

ParseError Reader::peek_error(std::string message) const {
  return error_at(std::move(message), std::min(pos_ + 1, text_.size()));
}

int Reader::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

tl::expected<std::string, ParseError> Reader::string() {
  ++pos_;  // the opening quote
  return string_body();
}

// Scans to the closing quote, checking escapes, control characters and
// UTF-8 on the way, then copies the text once.
tl::expected<std::string, ParseError> Reader::string_body() {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t i = start;
  bool escaped = false;
  bool bad_utf8 = false;
  for (;;) {
    i = skip_plain(p, i, n);
    if (i == n) {
      pos_ = n;
      return tl::unexpected(error("EOF while parsing a string"));
    }
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (auto ok = escape(i); !ok) return tl::unexpected(std::move(ok.error()));
    } else if (c < 0x20) {
      pos_ = i + 1;
      return tl::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    } else if (std::size_t len =
                   utf8_length(reinterpret_cast<const unsigned char*>(p + i), n - i)) {
      i += len;
    } else {
      bad_utf8 = true;  // reported once the string is complete, as the reader does
      ++i;
    }
  }
  pos_ = i + 1;
  if (bad_utf8) return tl::unexpected(error("invalid unicode code point"));
  std::string_view raw(p + start, i - start);
  if (!escaped) return std::string(raw);
  return unescape(raw);
}

// Checks the escape at text_[i] (a backslash) and moves `i` past it.
tl::expected<void, ParseError> Reader::escape(std::size_t& i) {
  const std::size_t n = text_.size();
  auto fail = [&](std::size_t at, const char* message) {
    pos_ = at;
    return tl::unexpected(error(message));
  };
  auto hex4 = [&](std::size_t at) -> tl::expected<unsigned, ParseError> {
    if (at + 4 > n) return fail(n, "EOF while parsing a string");
    for (std::size_t k = 0; k < 4; ++k) {
      if (hex_value(text_[at + k]) < 0) return fail(at + k + 1, "invalid escape");
    }
    return read_hex4(text_.data() + at);
  };
  if (i + 1 >= n) return fail(n, "EOF while parsing a string");
  switch (text_[i + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      i += 2;
      return {};
    case 'u':
      break;
    default:
      return fail(i + 2, "invalid escape");
  }
  auto first = hex4(i + 2);
  if (!first) return tl::unexpected(std::move(first.error()));
  i += 6;
  if (*first >= 0xDC00 && *first <= 0xDFFF) return fail(i, "lone leading surrogate in hex escape");
  if (*first < 0xD800 || *first > 0xDBFF) return {};
  if (i >= n) return fail(n, "EOF while parsing a string");
  if (text_[i] != '\\') return fail(i + 1, "unexpected end of hex escape");
  if (i + 1 >= n) return fail(n, "EOF while parsing a string");
  if (text_[i + 1] != 'u') return fail(i + 2, "unexpected end of hex escape");
  auto second = hex4(i + 2);
  if (!second) return tl::unexpected(std::move(second.error()));
  i += 6;
  if (*second < 0xDC00 || *second > 0xDFFF) return fail(i, "lone leading surrogate in hex escape");
  return {};
}

// Consumes the rest of a literal after its first byte.
tl::expected<void, ParseError> Reader::literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return tl::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != expected) return tl::unexpected(error("expected ident"));
  }
  return {};
}

tl::expected<void, ParseError> Reader::number(Value& out) {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  auto digit = [&](std::size_t k) { return k < n && p[k] >= '0' && p[k] <= '9'; };
  auto fail = [&](std::size_t at, const char* message) {
    pos_ = at;
    return tl::unexpected(error(message));
  };
  bool negative = p[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == n) return fail(n, "EOF while parsing a value");
  char lead = p[pos_++];
  if (lead < '0' || lead > '9') return fail(pos_, "invalid number");
  std::uint64_t mantissa = static_cast<std::uint64_t>(lead - '0');
  bool overflow = false;
  if (lead == '0') {
    if (digit(pos_)) return fail(pos_ + 1, "invalid number");
  } else {
    while (digit(pos_)) {
      auto d = static_cast<std::uint64_t>(p[pos_++] - '0');
      if (mantissa > (UINT64_MAX - d) / 10) overflow = true;
      mantissa = mantissa * 10 + d;
    }
  }
  bool integer = true;
  if (pos_ < n && p[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!digit(pos_)) {
      return fail(std::min(pos_ + 1, n), pos_ < n ? "invalid number" : "EOF while parsing a value");
    }
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
    if (pos_ == n) return fail(n, "EOF while parsing a value");
    if (!digit(pos_)) return fail(pos_ + 1, "invalid number");
    while (digit(pos_)) ++pos_;
  }
  if (integer && !overflow) {
    if (!negative) {
      out = Value(mantissa);
      return {};
    }
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      out = Value(static_cast<std::int64_t>(0 - mantissa));
      return {};
    }
  }
  // Fractions, exponents, -0 and integers too wide for 64 bits.
  double d = 0;
  auto [end, ec] = std::from_chars(p + start, p + pos_, d);
  if (ec == std::errc::result_out_of_range) {
    if (!below_one(std::string_view(p + start, pos_ - start))) {
      return tl::unexpected(error("number out of range"));
    }
    d = negative ? -0.0 : 0.0;  // underflow
  }
  out = Value(d);
  return {};
}

tl::expected<void, ParseError> Reader::scalar(Value& out) {
  switch (peek()) {
    case 'n':
      ++pos_;
      if (auto ok = literal("ull"); !ok) return ok;
      out = Value(nullptr);
      return {};
    case 't':
      ++pos_;
      if (auto ok = literal("rue"); !ok) return ok;
      out = Value(true);
      return {};
    case 'f':
      ++pos_;
      if (auto ok = literal("alse"); !ok) return ok;
      out = Value(false);
      return {};
    case '"': {
      auto s = string();
      if (!s) return tl::unexpected(std::move(s.error()));
      out = Value(std::move(*s));
      return {};
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return number(out);
    case -1:
      return tl::unexpected(peek_error("EOF while parsing a value"));
    default:
      return tl::unexpected(peek_error("expected value"));
  }
}

// Iterative: `open` holds the arrays and objects being filled, each living
// in the last slot of the one below it, so values are built in place and
// no pointer is invalidated while its container is open.
tl::expected<Value, ParseError> Reader::value(std::size_t depth) {
  Value root;
  std::vector<Value*> open;
  Value* slot = &root;
  auto fail = [](ParseError e) { return tl::unexpected(std::move(e)); };
  for (;;) {
    // A value goes into *slot.
    int c = peek();
    if (++values_ > kMaxValues) return fail(peek_error("value limit exceeded"));
    if (c == '[' || c == '{') {
      if (depth + open.size() + 1 > kMaxDepth) return fail(peek_error("recursion limit exceeded"));
      ++pos_;
      *slot = c == '[' ? Value(Array{}) : Value(Object{});
      open.push_back(slot);
    } else if (auto ok = scalar(*slot); !ok) {
      return fail(std::move(ok.error()));
    }
    bool first = c == '[' || c == '{';
    // Close finished containers until one needs another element.
    for (;;) {
      if (open.empty()) return root;
      Value& top = *open.back();
      c = peek();
      if (top.is_array()) {
        if (c == ']') {
          ++pos_;
          open.pop_back();
          first = false;
          continue;
        }
        if (c == ',' && !first) {
          ++pos_;
          c = peek();
        } else if (c < 0) {
          return fail(peek_error("EOF while parsing a list"));
        } else if (!first) {
          return fail(peek_error("expected `,` or `]`"));
        }
        if (c == ']') return fail(peek_error("trailing comma"));
        if (c < 0) return fail(peek_error("EOF while parsing a value"));
        slot = &top.as_array().emplace_back();
        break;
      }
      if (c == '}') {
        ++pos_;
        open.pop_back();
        first = false;
        continue;
      }
      if (c == ',' && !first) {
        ++pos_;
        c = peek();
      } else if (c < 0) {
        return fail(peek_error("EOF while parsing an object"));
      } else if (!first) {
        return fail(peek_error("expected `,` or `}`"));
      }
      if (c == '}') return fail(peek_error("trailing comma"));
      if (c < 0) return fail(peek_error("EOF while parsing a value"));
      if (c != '"') return fail(peek_error("key must be a string"));
      auto key = string();
      if (!key) return fail(std::move(key.error()));
      c = peek();
      if (c < 0) return fail(peek_error("EOF while parsing an object"));
      if (c != ':') return fail(peek_error("expected `:`"));
      ++pos_;
      slot = &top.as_object().emplace_back(Member{std::move(*key), Value()}).value;
      break;
    }
  }
}

tl::expected<Value, ParseError> parse(std::string_view text) {
  Reader reader(text);
  auto v = reader.value();
  if (v && reader.peek() >= 0) return tl::unexpected(reader.peek_error("trailing characters"));
  return v;
}

}  // namespace tovra::json
