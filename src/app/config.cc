#include "app/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include "core/utf8.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTokenRequired =
    "runner token is required (--token, TOVRA_RUNNER_TOKEN, or config file)";
constexpr const char* kUrlRequired =
    "server URL is required (--url, TOVRA_RUNNER_URL, or config file)";

std::optional<std::string> process_var(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A text key: any scalar is its text, null is empty, collections are wrong.
bool read_text(const YAML::Node& value, std::string& out) {
  if (value.IsNull()) {
    out.clear();
    return true;
  }
  if (!value.IsScalar()) return false;
  out = value.Scalar();
  return true;
}

// keep_awake: only a real boolean. yaml-cpp's as<bool>() would also take
// yes/no/on/off and quoted strings, so the scalar is checked here: it must
// be unquoted (tag "?") or explicitly tagged !!bool.
bool read_bool(const YAML::Node& value, bool& out) {
  if (!value.IsScalar()) return false;
  const std::string& tag = value.Tag();
  if (tag != "?" && tag != "tag:yaml.org,2002:bool") return false;
  const std::string& s = value.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

bool read_mapping(const YAML::Node& root, Config& c) {
  std::set<std::string> seen;
  // Each element is a temporary pair of nodes (yaml-cpp's iterator hands out
  // proxies), so the nodes are copied rather than referenced.
  for (const auto& entry : root) {
    const YAML::Node key = entry.first;
    const YAML::Node value = entry.second;
    if (!key.IsScalar()) continue;  // cannot name a setting
    const std::string& name = key.Scalar();
    // yaml-cpp keeps both entries of a repeated key.
    if (!seen.insert(name).second) return false;
    bool ok = true;
    if (name == "token") {
      ok = read_text(value, c.token);
    } else if (name == "url") {
      ok = read_text(value, c.url);
    } else if (name == "work_dir") {
      ok = read_text(value, c.work_dir);
    } else if (name == "keep_awake") {
      ok = read_bool(value, c.keep_awake);
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<Config> file_settings(const ConfigEnv& env) {
  std::optional<std::string> home = env.home_dir ? env.home_dir() : std::nullopt;
  if (!home || home->empty()) return std::nullopt;
  std::optional<std::string> text = read_whole_file(*home + "/.tovra/config.yaml");
  if (!text) return std::nullopt;
  return parse_config_file(*text);
}

// A set, non-empty variable that is valid UTF-8.
std::optional<std::string> env_text(const ConfigEnv& env, const char* name) {
  std::optional<std::string> v = env.get_var ? env.get_var(name) : std::nullopt;
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

void take_if_given(const std::optional<std::string>& given, std::string& setting) {
  if (given && !given->empty()) setting = *given;
}

// Absolute without touching the file system beyond the current directory:
// "." components and repeated slashes go, ".." stays.
Result<std::string> lexical_absolute(const std::string& path) {
  std::string out;
  if (!path.empty() && path.front() == '/') {
    out = "/";
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(os_error_text(ec.value()));
    out = cwd.native();
  }
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (out.back() != '/') out.push_back('/');
      out.append(part);
    }
    pos = end + 1;
  }
  return out;
}

Result<std::string> resolve_work_dir(const std::string& given) {
  std::error_code ec;
  std::string path = given;
  if (path.empty()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail("failed to get current directory: " + os_error_text(ec.value()));
    path = cwd.native();
  }
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return utf8_lossy(canonical.native());
  Result<std::string> absolute = lexical_absolute(path);
  if (!absolute) return fail("invalid work directory: " + absolute.error());
  return utf8_lossy(*absolute);
}

}  // namespace

ConfigEnv ConfigEnv::system() {
  ConfigEnv env;
  env.get_var = process_var;
  env.home_dir = [] {
    std::optional<std::string> home = process_var("HOME");
    if (home && !home->empty()) return home;
    return account_home();
  };
  return env;
}

std::optional<Config> parse_config_file(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  Config c;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.size() > 1) return std::nullopt;
    if (docs.empty() || docs.front().IsNull()) return c;
    if (!docs.front().IsMap() || !read_mapping(docs.front(), c)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return c;
}

Result<Config> Config::load(std::optional<std::string> token, std::optional<std::string> url,
                            std::optional<std::string> work_dir, bool keep_awake) {
  return load(ConfigEnv::system(), std::move(token), std::move(url), std::move(work_dir),
              keep_awake);
}

Result<Config> Config::load(const ConfigEnv& env, std::optional<std::string> token,
                            std::optional<std::string> url, std::optional<std::string> work_dir,
                            bool keep_awake) {
  Config c = file_settings(env).value_or(Config{});

  if (auto v = env_text(env, "TOVRA_RUNNER_TOKEN")) c.token = std::move(*v);
  if (auto v = env_text(env, "TOVRA_RUNNER_URL")) c.url = std::move(*v);
  if (auto v = env_text(env, "TOVRA_RUNNER_WORK_DIR")) c.work_dir = std::move(*v);
  // The environment can switch keep-awake on, never off.
  std::optional<std::string> awake =
      env.get_var ? env.get_var("TOVRA_RUNNER_KEEP_AWAKE") : std::nullopt;
  if (awake && (*awake == "true" || *awake == "1")) c.keep_awake = true;

  take_if_given(token, c.token);
  take_if_given(url, c.url);
  take_if_given(work_dir, c.work_dir);
  if (keep_awake) c.keep_awake = true;

  if (c.token.empty()) return fail(kTokenRequired);
  if (c.url.empty()) return fail(kUrlRequired);

  Result<std::string> dir = resolve_work_dir(c.work_dir);
  if (!dir) return fail(dir.error());
  c.work_dir = std::move(*dir);
  return c;
}

}  // namespace tovra
