#pragma once

// Text helpers of computer use: trimming as the agent's texts are trimmed
// (action names, keys, display ids), and the shortening of texts read from
// the accessibility tree.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// `text` without leading and trailing white space (Unicode White_Space,
// which includes the ASCII blanks, NEL, NBSP and the wide spaces). `text`
// must be valid UTF-8.
std::string_view trim_space(std::string_view text);

// Trims `text`; nothing when that leaves nothing. A text longer than
// `limit` characters (Unicode scalar values) is cut to its first `limit`
// characters followed by "...". Invalid UTF-8 is decoded lossily first.
std::optional<std::string> truncate_text(const std::optional<std::string>& text, std::size_t limit);

}  // namespace tovra
