// Base64: any bytes survive encode then decode; decoding arbitrary text
// never crashes, and text it accepts is exactly what the encoder writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto round = tovra::base64_decode(tovra::base64_encode(input));
  if (!round || *round != input) std::abort();
  if (auto bytes = tovra::base64_decode(input); bytes && tovra::base64_encode(*bytes) != input) {
    std::abort();
  }
  return 0;
}
