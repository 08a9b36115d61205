#include "handlers/executor.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tovra {

Executor::Executor(std::string work_dir) : work_dir_(std::move(work_dir)), confine_(work_dir_) {}

Result<std::string> Executor::resolve_path(std::string_view input) const {
  if (auto checked = confine_.check(input); !checked) {
    return fail(path_failure_text(input, checked.error(), {}));
  }
  if (input.empty()) return work_dir_;
  if (input.front() == '/') return std::string(input);
  return join_path(work_dir_, input);
}

std::string path_failure_text(std::string_view input, const PathFailure& failure,
                              std::string_view context) {
  if (failure.outside) {
    return fmt::format("path {} is outside the working directory", debug_quote(input));
  }
  if (failure.creating_dir) context = "create directory";
  return context.empty() ? os_error_text(failure.err) : os_error(context, failure.err);
}

std::string join_path(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace tovra
