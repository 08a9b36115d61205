// Compiles arbitrary search patterns and runs them over arbitrary text:
// nothing may crash or hang, and the whole-buffer pass must find every line
// that the line matcher matches (it may find more). Input: the pattern, a
// NUL byte, then the text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handlers/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  std::string_view pattern = input.substr(0, split);
  std::string_view text = split == std::string_view::npos ? "" : input.substr(split + 1);
  auto re = tovra::LineRegex::compile(pattern);
  if (!re) return 0;
  for (bool prefilter : {true, false}) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
      if ((*re)->matches_line(line)) {
        // Some candidate at or after this line's start must fall inside it.
        std::size_t hit = (*re)->find_candidate(text, start, prefilter);
        if (hit == std::string_view::npos || hit > end) std::abort();
      }
      start = end + 1;
    }
  }
  return 0;
}
