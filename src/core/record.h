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

#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tovra {

template <class R>
struct Describe;  // specialised per record

namespace record {

enum Flags : unsigned {
  kNone = 0,
  kDefault = 1,          // absent (or missing from the array form): default value
  kOmitEmpty = 2,        // encode: leave out when empty
  kNullWhenAbsent = 4,   // encode: write null for an absent optional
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

template <class R>
Result<R> decode(const json::Value& v);

template <class R>
json::Value encode(const R& r);

}  // namespace record
}  // namespace tovra
