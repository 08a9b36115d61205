#include "core/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace tovra {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

std::string os_error(std::string_view context, int err) {
  return fmt::format("{}: {}", context, os_error_text(err));
}

bool is_exhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

}  // namespace tovra
