#include "handlers/executor.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"

namespace tovra {
namespace {

// Symbolic links followed while resolving one path. A path that needs more
// is refused: the kernel gives up at the same count (ELOOP), so nothing it
// could open is lost, and a loop cannot keep us busy.
constexpr int kMaxLinkHops = 40;

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Pushes the components of `path` so that the first one is popped first.
void push_components(std::string_view path, std::vector<std::string>* pending) {
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) pending->emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

void pop_component(std::string* path) {
  std::size_t slash = path->rfind('/');
  path->resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

// The path the kernel reaches when it follows `candidate`, worked out
// without requiring it to exist. Existing components are looked at one by
// one, and every symbolic link among them is followed, dangling or not;
// components that do not exist are applied lexically. Walking every
// component, rather than only those after the longest existing prefix,
// matters for paths such as "missing/../link/x": once "missing" has been
// created (write_file creates parents), the kernel goes through "link".
// Empty when the links need more than kMaxLinkHops hops or the path grows
// past PATH_MAX: such paths are refused.
std::optional<std::string> resolved_form(const std::string& candidate) {
  if (auto real = canonical(candidate)) return real;

  std::string resolved = "/";
  if (candidate.empty() || candidate.front() != '/') {
    if (auto cwd = canonical(".")) resolved = *cwd;
  }
  std::vector<std::string> pending;
  push_components(candidate, &pending);
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      pop_component(&resolved);
      continue;
    }
    std::string next = resolved == "/" ? "/" + name : resolved + "/" + name;
    // Beyond PATH_MAX lstat fails with ENAMETOOLONG and would hide a link.
    if (next.size() >= PATH_MAX) return std::nullopt;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    char buf[PATH_MAX];
    ssize_t len = ::readlink(next.c_str(), buf, sizeof buf);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof buf) {
      return std::nullopt;  // changed under us or absurdly long: refuse rather than guess
    }
    std::string_view target(buf, static_cast<std::size_t>(len));
    if (!target.empty() && target.front() == '/') resolved = "/";
    push_components(target, &pending);
  }
  return resolved;
}

// True when `path` is `base` or lies beneath it, comparing whole components.
bool is_within(std::string_view path, std::string_view base) {
  std::vector<std::string> p, b;
  push_components(path, &p);
  push_components(base, &b);
  std::erase(b, ".");
  std::erase(p, ".");
  if (b.size() > p.size()) return false;
  // Both are reversed: the first component is at the back.
  return std::equal(b.rbegin(), b.rend(), p.rbegin());
}

}  // namespace

Executor::Executor(std::string work_dir) : work_dir_(std::move(work_dir)) {}

Result<std::string> Executor::resolve_path(std::string_view input) const {
  // The kernel would stop at a NUL byte and see another path than ours.
  const bool has_nul = input.find('\0') != std::string_view::npos;
  std::string candidate;
  if (input.empty()) {
    candidate = work_dir_;
  } else if (input.front() == '/') {
    candidate = input;
  } else {
    candidate = join_path(work_dir_, input);
  }
  const std::string base = canonical(work_dir_).value_or(work_dir_);
  std::optional<std::string> resolved;
  if (!has_nul) resolved = resolved_form(candidate);
  if (resolved && is_within(*resolved, base)) return candidate;
  return fail(fmt::format("path {} is outside the working directory", debug_quote(input)));
}

std::string join_path(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace tovra
