#include "handlers/executor.h"

namespace tovra {

Executor::Executor(std::string work_dir) : work_dir_(std::move(work_dir)) {}

std::string join_path(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace tovra
