#include <string>

#include "platform/arch.h"
#include "platform/os_info.h"
#include "platform/posix/shared_library.h"

namespace tovra {

std::string os_arch() { return std::string("macos/") + build_arch(); }

LoaderSystem this_loader_system() { return LoaderSystem::macos; }

bool installed_by_package() { return false; }

}  // namespace tovra
