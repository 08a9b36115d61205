#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with
// U+FFFD (the Unicode recommended practice).
std::string utf8_lossy(std::string_view bytes);

// The first `limit` bytes of `bytes` (all when shorter), decoded like
// utf8_lossy; a character cut by the limit ends the text with one U+FFFD.
std::string truncate_bytes(std::string_view bytes, std::size_t limit);

}  // namespace tovra
