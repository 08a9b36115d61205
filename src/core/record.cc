#include "core/record.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace tovra::record::detail {
namespace {

// A float as the decoder's messages show it: shortest round-trip digits in
// plain decimal notation, with ".0" when there is no fraction.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string unexpected(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "null";
    case json::Value::Kind::kBool:
      return fmt::format("boolean `{}`", v.as_bool());
    case json::Value::Kind::kInt:
      return fmt::format("integer `{}`", v.as_int());
    case json::Value::Kind::kUint:
      return fmt::format("integer `{}`", v.as_uint());
    case json::Value::Kind::kDouble:
      return fmt::format("floating point `{}`", float_text(v.as_double()));
    case json::Value::Kind::kString:
      return "string " + debug_quote(v.as_string());
    case json::Value::Kind::kArray:
      return "sequence";
    case json::Value::Kind::kObject:
      return "map";
  }
  return {};
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string invalid_value(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string struct_with(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string array_of_length(std::size_t n) { return fmt::format("an array of length {}", n); }

}  // namespace tovra::record::detail
