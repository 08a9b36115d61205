#include <string>

#include "platform/arch.h"
#include "platform/os_info.h"

namespace tovra {

std::string os_arch() { return std::string("macos/") + build_arch(); }

}  // namespace tovra
