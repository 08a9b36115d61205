// UTF-8: lossy decoding always yields valid UTF-8, leaves valid input
// unchanged, and truncation behaves like decoding the cut prefix. A text
// quoted and cut for a log line stays within its budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = tovra::is_valid_utf8(input);
  std::string lossy = tovra::utf8_lossy(input);
  if (!tovra::is_valid_utf8(lossy)) std::abort();
  if (valid != (lossy == input)) std::abort();
  // Each replaced subpart is at least one byte and becomes three.
  if (lossy.size() > input.size() * 3) std::abort();
  std::size_t limit = size == 0 ? 0 : data[0] % (size + 1);
  std::string cut = tovra::truncate_bytes(input, limit);
  if (!tovra::is_valid_utf8(cut) || cut != tovra::utf8_lossy(input.substr(0, limit))) {
    std::abort();
  }
  std::string quoted = tovra::quote_cut(input, limit);
  std::size_t shown = quoted.size();
  if (std::size_t marker = quoted.rfind("\"\xe2\x80\xa6(+"); marker != std::string::npos) {
    shown = marker + 1;
  }
  if (shown > limit + 2 || quoted.front() != '"' || !tovra::is_valid_utf8(quoted)) std::abort();
  return 0;
}
