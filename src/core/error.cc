#include "core/error.h"

#include <system_error>

#include <fmt/format.h>

namespace tovra {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

std::string os_error(std::string_view context, int err) {
  return fmt::format("{}: {}", context, os_error_text(err));
}

}  // namespace tovra
