#pragma once

#include <string>

namespace tovra {

// "linux/x86_64", "macos/aarch64": the build's system and processor names.
std::string os_arch();

// True when the running executable belongs to an installed system package
// (on Linux: dpkg's file list for tovra names it). Such an install is
// updated through the package manager, not by replacing the file.
bool installed_by_package();

}  // namespace tovra
