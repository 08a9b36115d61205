// Compiles arbitrary patterns and matches them against arbitrary names:
// nothing may crash or hang, and the fast matcher must agree with the
// general one. Input: pattern, a NUL byte, then the name.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  std::string_view pattern = input.substr(0, split);
  std::string_view name = split == std::string_view::npos ? "" : input.substr(split + 1);
  auto glob = tovra::Glob::compile(pattern);
  if (!glob) return 0;
  if (glob->matches(name) != glob->matches_reference(name)) std::abort();
  return 0;
}
