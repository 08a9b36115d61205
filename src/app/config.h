#pragma once

// The runner's resolved settings. Config::load merges, per setting, the
// command line, then the TOVRA_RUNNER_* environment variables, then
// ~/.tovra/config.yaml, then the defaults; an empty text counts as not given
// at every level. The file is only read. A file that cannot be read, is not
// UTF-8 or is not a valid settings document is ignored as a whole, silently.
//
// Threading: load() reads the environment and the current directory; call it
// from the start-up thread. Errors: one of the fixed texts below, meant for
// the user (see Config::load).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tovra {

// Where Config::load looks outside its arguments. system() is the real
// process environment; tests substitute their own.
struct ConfigEnv {
  // The raw value of an environment variable, nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> get_var;
  // The user's home directory, nullopt when it cannot be found.
  std::function<std::optional<std::string>()> home_dir;
  // Told about settings that cannot work (an unusable or unprotected
  // configuration file, a work directory that is not one); may be empty.
  std::function<void(const std::string& warning)> warn;

  // get_var reads the process environment; home_dir is $HOME when set and
  // non-empty, else the home directory of the user's account record; warn
  // prints a warning line.
  static ConfigEnv system();
};

struct Config {
  std::string token;
  std::string url;  // as entered; not validated here
  std::string work_dir;
  bool keep_awake = false;

  // Resolves the settings from the command-line values (an absent or empty
  // text is not given; `keep_awake` can only switch keep-awake on).
  // work_dir becomes absolute: the canonical path when the path exists, else
  // the current directory joined lexically with it ("." dropped, ".." and
  // links kept); bytes that are not UTF-8 become U+FFFD.
  //
  // Warns (through env.warn) about a configuration file that cannot be
  // read, is invalid, or can be read or changed by group or others, about
  // each key of the file that names no setting, and about a work directory
  // that does not exist or is not a directory.
  //
  // Fails with, checked in this order (the file's path in place of FILE):
  //   "runner token is required (--token, TOVRA_RUNNER_TOKEN, or config file FILE)"
  //   "server URL is required (--url, TOVRA_RUNNER_URL, or config file FILE)"
  //   "failed to get current directory: <os error>"   (no work dir given)
  //   "invalid work directory: <os error>"            (relative, and no cwd)
  static Result<Config> load(std::optional<std::string> token, std::optional<std::string> url,
                             std::optional<std::string> work_dir, bool keep_awake);
  static Result<Config> load(const ConfigEnv& env, std::optional<std::string> token,
                             std::optional<std::string> url, std::optional<std::string> work_dir,
                             bool keep_awake);
};

// A top-level key of the configuration file that names no setting.
struct UnknownKey {
  std::string name;
  int line = 0;  // 1-based; 0 when unknown
};

// The settings a configuration file gives (work_dir as written), or why
// the file is invalid: not UTF-8, broken YAML, more than one document,
// a top level that is neither a mapping nor null, a key given twice, a
// sequence or mapping for token/url/work_dir, or a keep_awake that is not a
// plain true/false (YAML 1.2 core: also True/TRUE/False/FALSE). Unknown keys
// are ignored, and listed in `unknown` (in file order) when it is given; any
// scalar is accepted as text and a null value as empty.
Result<Config> parse_config_file(std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

// The setting an unknown key most likely meant: the one nearest to it by
// edit distance (letter case aside), when at most a third of the longer
// name differs. Nothing when no setting is that near.
std::optional<std::string_view> nearest_setting(std::string_view key);

// The warning for an unknown key of the file at `path`, naming the nearest
// setting, or all of them when none is near.
std::string unknown_key_warning(std::string_view path, const UnknownKey& key);

// The warning for a work directory that cannot work, or "" when it is a
// directory. `given` is the value as the user wrote it, `resolved` the
// absolute path; a leading "~" (which nothing expands) gets a hint.
std::string work_dir_warning(std::string_view given, std::string_view resolved, bool exists,
                             bool is_directory, std::string_view home);

}  // namespace tovra
