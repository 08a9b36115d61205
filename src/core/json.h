#pragma once

// Generic JSON values for the wire protocol.
//
// Inbound objects keep their members in document order, duplicates
// included, so that record decoding can report "duplicate field `x`".
// The writer emits compact text with every object's members sorted by name
// in ascending byte order, at every level.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovra::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  // Constructors are defined below Member, and the copy and move members
  // in json.cc: some compilers instantiate the variant's members at their
  // definition, which needs Member complete.
  Value() noexcept;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  // Integers: non-negative values are held as unsigned, negative as signed.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) noexcept;
  Value(double d) noexcept;
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_number() const {
    return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kDouble;
  }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // First member named `key` of an object; nullptr when absent or when this
  // is not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

 private:
  friend struct ValueAccess;
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept : v_(nullptr) {}
inline Value::Value(std::nullptr_t) noexcept : v_(nullptr) {}
inline Value::Value(bool b) noexcept : v_(b) {}
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int>>
Value::Value(I i) noexcept : v_(static_cast<std::uint64_t>(i)) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) v_ = static_cast<std::int64_t>(i);
  }
}
inline Value::Value(double d) noexcept : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

// Builds an object from members given in any order (the writer sorts).
Object object(std::initializer_list<Member> members);

// ---- Reading ---------------------------------------------------------------

struct ParseError {
  std::string message;     // the reader's description, without position
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, counted in bytes
  // "{message} at line {line} column {column}"
  std::string to_string() const;
};

inline constexpr std::size_t kMaxDepth = 128;
// A document of more values than this fails ("value limit exceeded"): a
// value costs tens of bytes once parsed, so a message of a few bytes per
// value ("[[],[],...]") would cost twenty times its size. No request comes
// near it.
inline constexpr std::size_t kMaxValues = 250000;

// Parses one JSON value; text after it other than white space fails
// ("trailing characters"). Nesting deeper than kMaxDepth fails ("recursion
// limit exceeded") without recursion on the stack. Numbers: non-negative
// integers are unsigned, negative ones signed; a fraction, an exponent, -0
// or an integer beyond 64 bits gives a double. More than kMaxValues values
// fail ("value limit exceeded"). Strings must be valid UTF-8
// ("invalid unicode code point"); each is allocated once, at its final size
// when it holds no escapes.
tl::expected<Value, ParseError> parse(std::string_view text);

// A cursor over one document, for decoders that walk the outer structure
// themselves (the request envelope) and must report errors at the same
// positions as parse(). Borrows `text`, which must outlive it; one thread
// at a time. A failed call leaves the reader where it stopped: report the
// error and drop the reader. error() and peek_error() build errors at the
// current position for faults the caller finds itself.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space; returns the next byte (0-255) without consuming it,
  // or -1 at the end of the text.
  int peek();
  // Consumes one byte (the one peek() returned).
  void skip() { ++pos_; }
  // Reads one value starting at the next token. `depth` is the number of
  // arrays and objects already open around it.
  tl::expected<Value, ParseError> value(std::size_t depth = 0);
  // Reads a string; the next token must be '"'.
  tl::expected<std::string, ParseError> string();

  // `message` positioned at the last consumed byte.
  ParseError error(std::string message) const;
  // `message` positioned at the next byte (at the end of the text when none).
  ParseError peek_error(std::string message) const;

 private:
  tl::expected<std::string, ParseError> string_body();
  tl::expected<void, ParseError> escape(std::size_t& i);
  tl::expected<void, ParseError> scalar(Value& out);
  tl::expected<void, ParseError> number(Value& out);
  tl::expected<void, ParseError> literal(std::string_view rest);
  ParseError error_at(std::string message, std::size_t end) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;  // read so far, over every call
};

// ---- Writing ---------------------------------------------------------------

// Compact text, object members sorted by name (byte order) at every level,
// floats in shortest round-trip form with ".0" for whole numbers, non-finite
// floats as null, strings with JSON escapes only where needed.
std::string write(const Value& v);
void write_to(std::string& out, const Value& v);
// An upper estimate of write(v)'s length when its strings need no escapes,
// for reserving the output once before writing a large value with text
// around it.
std::size_t write_size_hint(const Value& v);
// Appends `s` as a quoted JSON string with the writer's escapes.
void write_string(std::string& out, std::string_view s);

}  // namespace tovra::json
