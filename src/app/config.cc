#include "app/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/ui.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTokenRequired =
    "runner token is required (--token, TOVRA_RUNNER_TOKEN, or config file {})";
constexpr const char* kUrlRequired =
    "server URL is required (--url, TOVRA_RUNNER_URL, or config file {})";
constexpr const char* kFileName = "/.tovra/config.yaml";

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

// The file's bytes, or the errno of the failure.
tl::expected<std::string, int> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(err);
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

std::string at_line(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.line >= 0 ? fmt::format(" (line {})", mark.line + 1) : std::string();
}

constexpr std::string_view kSettings[] = {"token", "url", "work_dir", "keep_awake"};

char lower_ascii(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours each count one. ASCII letter case is ignored.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = lower_ascii(a[i - 1]) == lower_ascii(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower_ascii(a[i - 1]) == lower_ascii(b[j - 2]) &&
          lower_ascii(a[i - 2]) == lower_ascii(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

Result<void> read_mapping(const YAML::Node& root, Config& c, std::vector<UnknownKey>* unknown) {
  std::set<std::string> seen;
  // Each element is a temporary pair of nodes (yaml-cpp's iterator hands out
  // proxies), so the nodes are copied rather than referenced.
  for (const auto& entry : root) {
    const YAML::Node key = entry.first;
    const YAML::Node value = entry.second;
    if (!key.IsScalar()) continue;  // cannot name a setting
    const std::string& name = key.Scalar();
    // yaml-cpp keeps both entries of a repeated key.
    if (!seen.insert(name).second) {
      return fail(fmt::format("{} is given twice{}", debug_quote(name), at_line(key)));
    }
    bool ok = true;
    if (name == "token") {
      ok = read_text(value, c.token);
    } else if (name == "url") {
      ok = read_text(value, c.url);
    } else if (name == "work_dir") {
      ok = read_text(value, c.work_dir);
    } else if (name == "keep_awake") {
      ok = read_bool(value, c.keep_awake);
    } else if (unknown) {
      unknown->push_back({name, key.Mark().line >= 0 ? key.Mark().line + 1 : 0});
    }
    if (!ok) {
      if (name == "keep_awake") {
        std::string got = value.IsScalar() ? debug_quote(value.Scalar()) : "a list or mapping";
        if (value.IsNull()) got = "nothing";
        return fail(fmt::format("keep_awake must be true or false, not {}{}", got, at_line(key)));
      }
      return fail(fmt::format("{} must be text, not a list or mapping{}", name, at_line(key)));
    }
  }
  return {};
}

void warn(const ConfigEnv& env, const std::string& text) {
  if (env.warn) env.warn(text);
}

// The configuration file's path, "~/.tovra/config.yaml" without a home.
std::string config_path(const std::optional<std::string>& home) {
  return home && !home->empty() ? *home + kFileName : std::string("~") + kFileName;
}

// The file's settings; nothing when there is no usable file, with a
// warning when there is one that cannot be used or is not private.
std::optional<Config> file_settings(const ConfigEnv& env, const std::optional<std::string>& home) {
  if (!home || home->empty()) return std::nullopt;
  std::string path = config_path(home);
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error() != ENOENT) {
      warn(env, fmt::format("Cannot read {}: {}; its settings are not used", escape_control(path),
                            os_error_text(text.error())));
    }
    return std::nullopt;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    warn(env, fmt::format("{} can be read or changed by other users (mode {:04o}) and holds the "
                          "runner token: make it private with chmod 600 {}",
                          escape_control(path), st.st_mode & 07777, escape_control(path)));
  }
  std::vector<UnknownKey> unknown;
  auto parsed = parse_config_file(*text, &unknown);
  if (!parsed) {
    warn(env, fmt::format("{} is not used: {}", escape_control(path), parsed.error()));
    return std::nullopt;
  }
  // A misspelt setting would otherwise fall back to its default unseen (a
  // work directory of the whole home directory, for one).
  for (const UnknownKey& key : unknown) warn(env, unknown_key_warning(path, key));
  return std::move(*parsed);
}

// A set, non-empty variable that is valid UTF-8.
std::optional<std::string> env_text(const ConfigEnv& env, const char* name) {
  std::optional<std::string> v = env.get_var ? env.get_var(name) : std::nullopt;
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Moved, not copied: the token leaves no copy behind.
void take_if_given(std::optional<std::string>& given, std::string& setting) {
  if (given && !given->empty()) setting = std::move(*given);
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
  env.warn = [](const std::string& text) { ui::warn(text); };
  env.home_dir = [] {
    std::optional<std::string> home = process_var("HOME");
    if (home && !home->empty()) return home;
    return account_home();
  };
  return env;
}

Result<Config> parse_config_file(std::string_view text, std::vector<UnknownKey>* unknown) {
  if (!is_valid_utf8(text)) return fail("it is not valid UTF-8 text");
  Config c;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.size() > 1) return fail("it holds more than one YAML document");
    if (docs.empty() || docs.front().IsNull()) return c;
    if (!docs.front().IsMap()) return fail("its top level is not a mapping of settings");
    if (auto read = read_mapping(docs.front(), c, unknown); !read) return fail(read.error());
  } catch (const YAML::Exception& e) {
    std::string what = e.what();
    constexpr std::string_view kPrefix = "yaml-cpp: ";
    if (what.rfind(kPrefix, 0) == 0) what.erase(0, kPrefix.size());
    return fail(escape_control(what));
  } catch (const std::exception& e) {
    return fail(escape_control(e.what()));
  }
  return c;
}

std::optional<std::string_view> nearest_setting(std::string_view key) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view setting : kSettings) {
    std::size_t d = edit_distance(key, setting);
    if (3 * d > std::max(key.size(), setting.size())) continue;
    if (!best || d < best_distance) {
      best = setting;
      best_distance = d;
    }
  }
  return best;
}

std::string unknown_key_warning(std::string_view path, const UnknownKey& key) {
  std::string text =
      fmt::format("{}: {}{} is not a setting and is ignored", escape_control(path),
                  debug_quote(key.name), key.line > 0 ? fmt::format(" (line {})", key.line) : "");
  if (auto near = nearest_setting(key.name)) {
    text += fmt::format(": did you mean {}?", *near);
  } else {
    text += " (the settings are token, url, work_dir and keep_awake)";
  }
  return text;
}

std::string work_dir_warning(std::string_view given, std::string_view resolved, bool exists,
                             bool is_directory, std::string_view home) {
  if (exists && is_directory) return "";
  std::string text =
      fmt::format("Work dir {} {}: file requests will fail", escape_control(resolved),
                  exists ? "is not a directory" : "does not exist");
  if (!given.empty() && given.front() == '~') {
    std::string_view rest = given.substr(1);
    text += fmt::format(" (a leading ~ is not expanded: write the full path, such as {}{})",
                        escape_control(home.empty() ? "/home/you" : home), escape_control(rest));
  }
  return text;
}

Result<Config> Config::load(std::optional<std::string> token, std::optional<std::string> url,
                            std::optional<std::string> work_dir, bool keep_awake) {
  return load(ConfigEnv::system(), std::move(token), std::move(url), std::move(work_dir),
              keep_awake);
}

Result<Config> Config::load(const ConfigEnv& env, std::optional<std::string> token,
                            std::optional<std::string> url, std::optional<std::string> work_dir,
                            bool keep_awake) {
  std::optional<std::string> home = env.home_dir ? env.home_dir() : std::nullopt;
  Config c = file_settings(env, home).value_or(Config{});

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

  std::string path = escape_control(config_path(home));
  if (c.token.empty()) return fail(fmt::format(kTokenRequired, path));
  if (c.url.empty()) return fail(fmt::format(kUrlRequired, path));

  Result<std::string> dir = resolve_work_dir(c.work_dir);
  if (!dir) return fail(dir.error());
  struct stat st{};
  bool exists = ::stat(dir->c_str(), &st) == 0;
  std::string warning = work_dir_warning(c.work_dir, *dir, exists, exists && S_ISDIR(st.st_mode),
                                         home.value_or(""));
  if (!warning.empty()) warn(env, warning);
  c.work_dir = std::move(*dir);
  return c;
}

}  // namespace tovra
