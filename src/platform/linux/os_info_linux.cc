#include <filesystem>
#include <fstream>
#include <string>

#include "platform/arch.h"
#include "platform/os_info.h"
#include "platform/posix/shared_library.h"

namespace tovra {

std::string os_arch() { return std::string("linux/") + build_arch(); }

LoaderSystem this_loader_system() { return LoaderSystem::gnu_linux; }

bool installed_by_package() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return false;
  // dpkg's list of the package's files: tovra.list, or tovra:<arch>.list.
  for (const auto& entry : std::filesystem::directory_iterator("/var/lib/dpkg/info", ec)) {
    std::string name = entry.path().filename().native();
    if (name != "tovra.list" && !(name.rfind("tovra:", 0) == 0 && name.ends_with(".list"))) {
      continue;
    }
    std::ifstream list(entry.path());
    std::string line;
    while (std::getline(list, line)) {
      if (line == exe.native()) return true;
    }
  }
  return false;
}

}  // namespace tovra
