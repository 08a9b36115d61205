#pragma once

#include <string>

namespace tovra {

// "linux/x86_64", "macos/aarch64": the build's system and processor names.
std::string os_arch();

}  // namespace tovra
