#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tovra {

// A failed operation yields its failure text, which travels to the server
// unchanged ("read file: No such file or directory (os error 2)").
template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// "No such file or directory (os error 2)": the system's description of
// `err` and its number. Build it where the call failed, while errno is fresh.
std::string os_error_text(int err);

// "{context}: {os_error_text(err)}".
std::string os_error(std::string_view context, int err);

// True for the errors that say the process or the system ran out of
// something (descriptors, memory) rather than anything about the file
// asked for: EMFILE, ENFILE, ENOMEM. An operation that meets one cannot
// skip the entry as unreadable; it fails with the system's text.
bool is_exhaustion(int err);

}  // namespace tovra
