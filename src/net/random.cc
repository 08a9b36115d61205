#include "net/random.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace tovra {

bool system_random(std::span<unsigned char> out) {
  if (out.size() > INT_MAX) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string random_failure_text() {
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  const char* reason = err ? ERR_reason_error_string(err) : nullptr;
  return fmt::format("IO error: no random bytes: {}", reason ? reason : "the generator failed");
}

}  // namespace tovra
