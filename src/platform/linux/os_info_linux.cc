#include <string>

#include "platform/arch.h"
#include "platform/os_info.h"
#include "platform/posix/shared_library.h"

namespace tovra {

std::string os_arch() { return std::string("linux/") + build_arch(); }

LoaderSystem this_loader_system() { return LoaderSystem::gnu_linux; }

}  // namespace tovra
