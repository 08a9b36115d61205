// Request decoding over arbitrary bytes. A decoded request, answered with
// its own payload, must be written as text that reads back and writes out
// the same again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = decode_request(text);
  if (!request) return 0;
  Response response{request->id, request->type + "_result", true, std::move(request->payload)};
  std::string out = encode_response(response);
  auto back = json::parse(out);
  if (!back || json::write(*back) != out) __builtin_trap();
  if (back->find("id")->as_string() != response.id) __builtin_trap();
  return 0;
}
