#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tovra {

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Appends the text of `bytes` to `out`. Pieces whose sizes are multiples of
// 3 (all but the last) append to the text of the whole.
void base64_append(std::string& out, std::string_view bytes);

// Strict decoding. Failure texts: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}.",
// "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace tovra
