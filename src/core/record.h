#pragma once

// Declarative records: one description per record drives both decoding
// from inbound JSON and encoding to outbound JSON.
//
//   template <> struct Describe<FilePayload> {
//     static constexpr std::string_view name = "FilePayload";
//     static constexpr auto fields = std::make_tuple(
//         field("path", &FilePayload::path),
//         field("content", &FilePayload::content),
//         field("data", &FilePayload::data));
//   };
//
// Decoding follows the protocol's rules: members are matched by name and
// unknown ones ignored; a std::optional field may be absent or null; a
// plain field is required ("missing field `path`") unless flagged
// kDefault; a field given twice fails ("duplicate field `path`"); a JSON
// array is accepted in place of the object, its elements taken as the
// fields in order ("invalid length 1, expected struct FilePayload with 3
// elements", "invalid length 4, expected fewer elements in array"); type
// and range faults read "invalid type: null, expected struct FilePayload",
// "invalid type: string \"x\", expected u64", "invalid value: integer `-1`,
// expected u64".
//
// Encoding writes every field; an absent std::optional is left out unless
// flagged kNullWhenAbsent; a field flagged kOmitEmpty is left out when empty.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tovra {

template <class R>
struct Describe;  // specialised per record

namespace record {

enum Flags : unsigned {
  kNone = 0,
  kDefault = 1,         // absent (or missing from the array form): default value
  kOmitEmpty = 2,       // encode: leave out when empty
  kNullWhenAbsent = 4,  // encode: write null for an absent optional
};

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  unsigned flags;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, unsigned flags = kNone) {
  return {name, member, flags};
}

// Field types: std::string, bool, the fixed-width integers, double,
// std::vector<T>, std::array<T, N>, std::optional<T>, json::Value (any
// value) and other described records. Texts carry no position.
template <class R>
Result<R> decode(const json::Value& v);
// As above, moving strings and values out of `v` instead of copying them.
template <class R>
Result<R> decode(json::Value&& v);

template <class R>
json::Value encode(const R& r);
// As above, moving the record's strings and values into the result.
template <class R>
requires(!std::is_reference_v<R>) json::Value encode(R&& r);

// ---- Implementation ----------------------------------------------------------

namespace detail {

// The found part of a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"a\"", "sequence", "map".
std::string unexpected(const json::Value& v);
std::string invalid_type(const json::Value& v, std::string_view expected);
std::string invalid_value(const json::Value& v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "struct X with 3 elements" ("with 1 element").
std::string struct_with(std::string_view name, std::size_t fields);
std::string array_of_length(std::size_t n);

using Status = Result<void>;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsArray = false;
template <class T, std::size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;

template <class R>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Describe<R>::fields)>>;

// Calls fn(std::integral_constant<size_t, I>, field) for each field in order.
template <class R, class F>
void for_each_field(F&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(Describe<R>::fields)), ...);
  }
  (std::make_index_sequence<kFieldCount<R>>{});
}

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<I>;
  if constexpr (sizeof(I) == 1) {
    return kSigned ? "i8" : "u8";
  } else if constexpr (sizeof(I) == 2) {
    return kSigned ? "i16" : "u16";
  } else if constexpr (sizeof(I) == 4) {
    return kSigned ? "i32" : "u32";
  } else {
    static_assert(sizeof(I) == 8, "unsupported integer field");
    return kSigned ? "i64" : "u64";
  }
}

template <class I>
Status decode_integer(const json::Value& v, I& out) {
  using Lim = std::numeric_limits<I>;
  if (v.kind() == json::Value::Kind::kUint) {
    if (v.as_uint() > static_cast<std::uint64_t>(Lim::max())) {
      return fail(invalid_value(v, integer_name<I>()));
    }
    out = static_cast<I>(v.as_uint());
    return {};
  }
  if (v.kind() == json::Value::Kind::kInt) {
    if constexpr (std::is_signed_v<I>) {
      if (v.as_int() >= static_cast<std::int64_t>(Lim::min())) {
        out = static_cast<I>(v.as_int());
        return {};
      }
    }
    return fail(invalid_value(v, integer_name<I>()));
  }
  return fail(invalid_type(v, integer_name<I>()));
}

// `V` is `const json::Value` (values are copied out) or `json::Value`
// (values are moved out).
template <class R, class V>
Status decode_record(V& v, R& out);

template <class T, class V>
Status decode_value(V& v, T& out) {
  constexpr bool kMove = !std::is_const_v<V>;
  if constexpr (std::is_same_v<T, json::Value>) {
    if constexpr (kMove) {
      out = std::move(v);
    } else {
      out = v;
    }
    return {};
  } else if constexpr (kIsOptional<T>) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return decode_value(v, out.emplace());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    if constexpr (kMove) {
      out = std::move(v.as_string());
    } else {
      out = v.as_string();
    }
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return decode_integer(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    switch (v.kind()) {
      case json::Value::Kind::kUint:
        out = static_cast<double>(v.as_uint());
        return {};
      case json::Value::Kind::kInt:
        out = static_cast<double>(v.as_int());
        return {};
      case json::Value::Kind::kDouble:
        out = v.as_double();
        return {};
      default:
        return fail(invalid_type(v, "f64"));
    }
  } else if constexpr (kIsVector<T>) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.as_array().size());
    for (auto& item : v.as_array()) {
      if (auto s = decode_value(item, out.emplace_back()); !s) return s;
    }
    return {};
  } else if constexpr (kIsArray<T>) {
    if (!v.is_array()) return fail(invalid_type(v, array_of_length(out.size())));
    auto& items = v.as_array();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i == items.size()) return fail(invalid_length(i, array_of_length(out.size())));
      if (auto s = decode_value(items[i], out[i]); !s) return s;
    }
    if (items.size() > out.size()) {
      return fail(invalid_length(items.size(), "fewer elements in array"));
    }
    return {};
  } else {
    return decode_record(v, out);
  }
}

template <class R, class V>
Status decode_object(V& v, R& out) {
  std::array<bool, kFieldCount<R>> seen{};
  for (auto& member : v.as_object()) {
    Status status;
    for_each_field<R>([&](auto index, const auto& f) {
      if (!status || f.name != member.key) return;
      if (seen[index]) {
        status = fail(duplicate_field(f.name));
        return;
      }
      seen[index] = true;
      status = decode_value(member.value, out.*(f.member));
    });
    if (!status) return status;
  }
  Status status;
  for_each_field<R>([&](auto index, const auto& f) {
    using T = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (!status || seen[index] || kIsOptional<T> || (f.flags & kDefault)) return;
    status = fail(missing_field(f.name));
  });
  return status;
}

template <class R, class V>
Status decode_sequence(V& v, R& out) {
  auto& items = v.as_array();
  Status status;
  for_each_field<R>([&](auto index, const auto& f) {
    if (!status) return;
    if (index < items.size()) {
      status = decode_value(items[index], out.*(f.member));
    } else if (!(f.flags & kDefault)) {
      status = fail(invalid_length(index, struct_with(Describe<R>::name, kFieldCount<R>)));
    }
  });
  if (status && items.size() > kFieldCount<R>) {
    return fail(invalid_length(items.size(), "fewer elements in array"));
  }
  return status;
}

template <class R, class V>
Status decode_record(V& v, R& out) {
  if (v.is_object()) return decode_object(v, out);
  if (v.is_array()) return decode_sequence(v, out);
  return fail(invalid_type(v, "struct " + std::string(Describe<R>::name)));
}

// Passes a part of a record on as the record was passed: copied from a
// const reference, moved from an rvalue.
template <class Whole, class Part>
decltype(auto) pass(Part& part) {
  if constexpr (std::is_lvalue_reference_v<Whole>) {
    return static_cast<const Part&>(part);
  } else {
    return std::move(part);
  }
}

template <class T>
json::Value encode_value(T&& t);

template <class T>
json::Value encode_record(T&& r) {
  using R = std::remove_cvref_t<T>;
  json::Object members;
  members.reserve(kFieldCount<R>);
  for_each_field<R>([&](auto, const auto& f) {
    auto& part = r.*(f.member);
    using P = std::remove_cvref_t<decltype(part)>;
    if constexpr (kIsOptional<P>) {
      if (!part) {
        if (f.flags & kNullWhenAbsent) members.push_back({std::string(f.name), json::Value()});
        return;
      }
      members.push_back({std::string(f.name), encode_value(pass<T>(*part))});
    } else {
      if constexpr (kIsVector<P> || std::is_same_v<P, std::string>) {
        if ((f.flags & kOmitEmpty) && part.empty()) return;
      }
      members.push_back({std::string(f.name), encode_value(pass<T>(part))});
    }
  });
  return json::Value(std::move(members));
}

template <class T>
json::Value encode_value(T&& t) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, json::Value> || std::is_same_v<U, std::string> ||
                std::is_arithmetic_v<U>) {
    return json::Value(std::forward<T>(t));
  } else if constexpr (kIsVector<U> || kIsArray<U>) {
    json::Array items;
    items.reserve(t.size());
    for (auto& item : t) items.push_back(encode_value(pass<T>(item)));
    return json::Value(std::move(items));
  } else {
    return encode_record(std::forward<T>(t));
  }
}

}  // namespace detail

template <class R>
Result<R> decode(const json::Value& v) {
  R out{};
  if (auto s = detail::decode_record(v, out); !s) return fail(std::move(s.error()));
  return out;
}

template <class R>
Result<R> decode(json::Value&& v) {
  R out{};
  if (auto s = detail::decode_record(v, out); !s) return fail(std::move(s.error()));
  return out;
}

template <class R>
json::Value encode(const R& r) {
  return detail::encode_record<const R&>(r);
}

template <class R>
requires(!std::is_reference_v<R>) json::Value encode(R&& r) {
  return detail::encode_record<R>(std::move(r));
}

}  // namespace record
}  // namespace tovra
