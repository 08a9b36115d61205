#include "platform/display_ids.h"

#include <map>
#include <mutex>

namespace tovra {

uint32_t display_id_for(const std::string& display_name) {
  static std::mutex m;
  // Never destroyed: desktop threads may still ask while the process exits.
  static auto& ids = *new std::map<std::string, uint32_t>;
  std::lock_guard g(m);
  auto [at, added] = ids.try_emplace(display_name, static_cast<uint32_t>(ids.size() + 1));
  return at->second;
}

}  // namespace tovra
