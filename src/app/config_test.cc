#include "app/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "testing/temp_dir.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

std::string no_token(const std::string& file) {
  return "runner token is required (--token, TOVRA_RUNNER_TOKEN, or config file " + file + ")";
}
std::string no_url(const std::string& file) {
  return "server URL is required (--url, TOVRA_RUNNER_URL, or config file " + file + ")";
}

// A home directory and an environment that belong to the test alone.
class FakeEnv {
 public:
  std::map<std::string, std::string> vars;
  bool has_home = true;
  mutable std::vector<std::string> warnings;

  std::string file() const { return home_.path() + "/.tovra/config.yaml"; }

  void write_config(const std::string& text) {
    fs::create_directories(home_.path() + "/.tovra");
    std::ofstream(home_.path() + "/.tovra/config.yaml", std::ios::binary) << text;
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }

  ConfigEnv env() const {
    ConfigEnv e;
    e.get_var = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.home_dir = [this]() -> std::optional<std::string> {
      if (!has_home) return std::nullopt;
      return home_.path();
    };
    e.warn = [this](const std::string& w) { warnings.push_back(w); };
    return e;
  }

  Result<Config> load(std::optional<std::string> token = std::nullopt,
                      std::optional<std::string> url = std::nullopt,
                      std::optional<std::string> work_dir = std::nullopt,
                      bool keep_awake = false) const {
    return Config::load(env(), std::move(token), std::move(url), std::move(work_dir), keep_awake);
  }

 private:
  tovra::testing::TempDir home_;
};

// Changes the working directory for one test and restores it afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : saved_(fs::current_path()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(ConfigFile, Parses) {
  struct Case {
    const char* name;
    std::string yaml;
    std::optional<Config> want;  // nullopt: the file is invalid
  };
  const Case cases[] = {
      {"all keys", "token: t\nurl: \"wss://h\"\nwork_dir: 'w'\nkeep_awake: true\n",
       Config{"t", "wss://h", "w", true}},
      {"unknown keys ignored", "other: [1, 2]\ntoken: t\n", Config{"t", "", "", false}},
      {"empty document", "", Config{}},
      {"comment only", "# nothing\n", Config{}},
      {"null document", "~\n", Config{}},
      {"bare document marker", "---\n", Config{}},
      {"scalars read as text", "token: 12345\nurl: true\n", Config{"12345", "true", "", false}},
      {"null value is empty", "token:\nurl: ~\n", Config{}},
      {"YAML 1.2 booleans", "keep_awake: TRUE\n", Config{"", "", "", true}},
      {"explicit bool tag", "keep_awake: !!bool false\n", Config{}},
      {"duplicate key", "token: a\ntoken: a\n", std::nullopt},
      {"duplicate of an unknown key", "x: 1\nx: 2\ntoken: t\n", std::nullopt},
      {"top level sequence", "- token\n", std::nullopt},
      {"top level scalar", "token\n", std::nullopt},
      {"sequence for text", "token: [a]\n", std::nullopt},
      {"mapping for text", "url: {a: b}\n", std::nullopt},
      {"yes is not a boolean", "keep_awake: yes\n", std::nullopt},
      {"on is not a boolean", "keep_awake: on\n", std::nullopt},
      {"quoted true is not a boolean", "keep_awake: \"true\"\n", std::nullopt},
      {"null is not a boolean", "keep_awake:\n", std::nullopt},
      {"broken YAML", "token: [unclosed\n", std::nullopt},
      {"two documents", "token: a\n---\ntoken: b\n", std::nullopt},
      {"not UTF-8", "token: \xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parse_config_file(c.yaml);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->token, c.want->token);
    EXPECT_EQ(got->url, c.want->url);
    EXPECT_EQ(got->work_dir, c.want->work_dir);
    EXPECT_EQ(got->keep_awake, c.want->keep_awake);
  }
}

TEST(ConfigLoad, CommandLineThenEnvironmentThenFile) {
  tovra::testing::TempDir dirs;
  fs::create_directories(dirs / "cli");
  fs::create_directories(dirs / "env");
  fs::create_directories(dirs / "file");

  FakeEnv f;
  f.write_config("token: file-t\nurl: file-u\nwork_dir: " + (dirs / "file") + "\n");
  Result<Config> c = f.load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->token, "file-t");
  EXPECT_EQ(c->url, "file-u");
  EXPECT_EQ(c->work_dir, dirs / "file");

  f.vars = {{"TOVRA_RUNNER_TOKEN", "env-t"},
            {"TOVRA_RUNNER_URL", "env-u"},
            {"TOVRA_RUNNER_WORK_DIR", dirs / "env"}};
  c = f.load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->token, "env-t");
  EXPECT_EQ(c->url, "env-u");
  EXPECT_EQ(c->work_dir, dirs / "env");

  c = f.load("cli-t", "cli-u", dirs / "cli");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->token, "cli-t");
  EXPECT_EQ(c->url, "cli-u");
  EXPECT_EQ(c->work_dir, dirs / "cli");

  // Empty values at any level count as not given.
  f.vars["TOVRA_RUNNER_URL"] = "";
  c = f.load("", "", "");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->token, "env-t");
  EXPECT_EQ(c->url, "file-u");
  EXPECT_EQ(c->work_dir, dirs / "env");
}

TEST(ConfigLoad, SourcesCombine) {
  FakeEnv f;
  f.write_config("token: file-t\n");
  f.vars["TOVRA_RUNNER_URL"] = "wss://env";
  Result<Config> c = f.load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->token, "file-t");
  EXPECT_EQ(c->url, "wss://env");
}

TEST(ConfigLoad, IgnoresWhatCannotBeRead) {
  FakeEnv f;
  f.write_config("token: file-t\nurl: file-u\n");
  f.vars["TOVRA_RUNNER_TOKEN"] = "bad\xff";  // not text: ignored
  Result<Config> c = f.load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->token, "file-t");

  f.has_home = false;
  EXPECT_EQ(f.load().error(), no_token("~/.tovra/config.yaml"));

  FakeEnv invalid;
  invalid.write_config("token: t\nurl: u\ntoken: t\n");
  EXPECT_EQ(invalid.load().error(), no_token(invalid.file()));
}

TEST(ConfigLoad, RequiredSettings) {
  FakeEnv f;
  EXPECT_EQ(f.load().error(), no_token(f.file()));
  EXPECT_EQ(f.load(std::nullopt, "u").error(), no_token(f.file()));
  EXPECT_EQ(f.load("t").error(), no_url(f.file()));
  EXPECT_TRUE(f.load("t", "u"));
}

TEST(ConfigLoad, WarnsAboutAFileThatCannotBeUsedOrIsNotPrivate) {
  struct Case {
    const char* yaml;
    fs::perms mode;
    std::string warning;  // "" for none
  } cases[] = {
      {"token: t\n", fs::perms::owner_read | fs::perms::owner_write, ""},
      {"keep_awake: yes\n", fs::perms::owner_read,
       " is not used: keep_awake must be true or false, not \"yes\" (line 1)"},
      {"token: t\nurl u\nkeep_awake: true\n", fs::perms::owner_read, " is not used: error at line 3, column 11: illegal map value"},
      {"token: t\ntoken: t\n", fs::perms::owner_read,
       " is not used: \"token\" is given twice (line 2)"},
      {"token: t\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
       " can be read or changed by other users (mode 0640)"},
      {"token: t\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write,
       " can be read or changed by other users (mode 0602)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    FakeEnv f;
    f.write_config(c.yaml);
    fs::permissions(f.file(), c.mode);
    (void)f.load(std::nullopt, "u", "/");
    if (c.warning.empty()) {
      EXPECT_TRUE(f.warnings.empty());
      continue;
    }
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_EQ(f.warnings[0].rfind(f.file() + c.warning, 0), 0u) << f.warnings[0];
  }
}

TEST(ConfigLoad, WarnsAboutAFileItCannotRead) {
  FakeEnv f;
  fs::create_directories(f.file());  // a directory where the file should be
  EXPECT_EQ(f.load().error(), no_token(f.file()));
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_EQ(f.warnings[0], "Cannot read " + f.file() +
                               ": Is a directory (os error 21); its settings are not used");
}

TEST(UnknownKey, NamesTheNearestSettingOnlyWhenNear) {
  struct Case {
    const char* key;
    std::optional<std::string_view> setting;
  } cases[] = {
      {"work-dir", "work_dir"},
      {"workdir", "work_dir"},
      {"Work_Dir", "work_dir"},
      {"wrok_dir", "work_dir"},
      {"working_dir", "work_dir"},
      {"keep-awake", "keep_awake"},
      {"keep_alive", "keep_awake"},
      {"keepawake", "keep_awake"},
      {"TOKEN", "token"},
      {"tokens", "token"},
      {"uri", "url"},
      {"URL", "url"},
      {"u", std::nullopt},
      {"server", std::nullopt},
      {"runner_token", std::nullopt},
      {"dir", std::nullopt},
      {"", std::nullopt},
      {"workspace", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(nearest_setting(c.key), c.setting);
  }
  EXPECT_EQ(unknown_key_warning("/h/.tovra/config.yaml", {"work-dir", 3}),
            "/h/.tovra/config.yaml: \"work-dir\" (line 3) is not a setting and is ignored: did "
            "you mean work_dir?");
  EXPECT_EQ(unknown_key_warning("/h/c.yaml", {"colour\x1b[2J", 0}),
            "/h/c.yaml: \"colour\\u{1b}[2J\" is not a setting and is ignored (the settings are "
            "token, url, work_dir and keep_awake)");
}

TEST(ConfigLoad, WarnsAboutEachKeyThatIsNotASetting) {
  FakeEnv f;
  f.write_config("token: t\nwork-dir: /srv\nurl: u\n# a comment\nkeep_awake: true\nextra: [1]\n");
  Result<Config> c = f.load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->keep_awake);  // the file's settings are used all the same
  EXPECT_EQ(f.warnings,
            (std::vector<std::string>{
                f.file() + ": \"work-dir\" (line 2) is not a setting and is ignored: did you mean "
                           "work_dir?",
                f.file() + ": \"extra\" (line 6) is not a setting and is ignored (the settings "
                           "are token, url, work_dir and keep_awake)",
            }));
  std::vector<UnknownKey> unknown;
  ASSERT_TRUE(parse_config_file("x: 1\ntoken: t\n? [complex]\n: 2\n", &unknown));
  ASSERT_EQ(unknown.size(), 1u);  // a key that is no text cannot be a slip for a setting's name
  EXPECT_EQ(unknown[0].name, "x");
  EXPECT_EQ(unknown[0].line, 1);
}

TEST(WorkDirWarning, MissingOrNotADirectoryWithAHintForTilde) {
  EXPECT_EQ(work_dir_warning("/w", "/w", true, true, "/home/u"), "");
  EXPECT_EQ(work_dir_warning("/w", "/w", false, false, "/home/u"),
            "Work dir /w does not exist: file requests will fail");
  EXPECT_EQ(work_dir_warning("f.txt", "/x/f.txt", true, false, "/home/u"),
            "Work dir /x/f.txt is not a directory: file requests will fail");
  EXPECT_EQ(work_dir_warning("~/projects", "/home/u/~/projects", false, false, "/home/u"),
            "Work dir /home/u/~/projects does not exist: file requests will fail (a leading ~ is "
            "not expanded: write the full path, such as /home/u/projects)");
}

TEST(ConfigLoad, KeepAwake) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* env;   // nullptr: unset
    bool flag;
    bool want;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false},
      {nullptr, "true", false, true},
      {nullptr, "1", false, true},
      {nullptr, "TRUE", false, false},
      {nullptr, "yes", false, false},
      {nullptr, "", false, false},
      {nullptr, nullptr, true, true},
      {"keep_awake: true\n", "false", false, true},
      {"keep_awake: true\n", "0", false, true},
      {"keep_awake: false\n", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.file ? c.file : "-") << " env=" << (c.env ? c.env : "-")
                                      << " flag=" << c.flag);
    FakeEnv f;
    if (c.file) f.write_config(c.file);
    if (c.env) f.vars["TOVRA_RUNNER_KEEP_AWAKE"] = c.env;
    Result<Config> got = f.load("t", "u", std::nullopt, c.flag);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->keep_awake, c.want);
  }
}

TEST(ConfigLoad, WorkDirectory) {
  tovra::testing::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "link");
  ScopedChdir cd(dir.path());
  FakeEnv f;

  struct Case {
    std::optional<std::string> given;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, dir.path()},
      {".", dir.path()},
      {"link", dir / "real"},
      {dir / "link/sub/..", dir / "real"},
      // Missing: made absolute lexically, "." dropped, ".." and links kept.
      {"missing/./a/../b/", dir / "missing/a/../b"},
      {"link/missing", dir / "link/missing"},
      {"/nonexistent-tovra//x/./y", "/nonexistent-tovra/x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    Result<Config> got = f.load("t", "u", c.given);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->work_dir, c.want);
  }
}

TEST(ConfigLoad, WorkDirectoryNotUtf8) {
  tovra::testing::TempDir dir;
  fs::create_directories(dir / "a\xff");
  ScopedChdir cd(dir / "a\xff");
  FakeEnv f;
  Result<Config> got = f.load("t", "u");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->work_dir, dir / "a\uFFFD");
}

TEST(ConfigLoad, CurrentDirectoryGone) {
  tovra::testing::TempDir dir;
  fs::create_directories(dir / "gone");
  ScopedChdir cd(dir / "gone");
  fs::remove(dir / "gone");
  FakeEnv f;

  EXPECT_EQ(f.load("t", "u").error(), "failed to get current directory: " + os_error_text(ENOENT));
  EXPECT_EQ(f.load("t", "u", "rel").error(), "invalid work directory: " + os_error_text(ENOENT));
  Result<Config> abs = f.load("t", "u", "/nonexistent-tovra/x");
  ASSERT_TRUE(abs) << abs.error();
  EXPECT_EQ(abs->work_dir, "/nonexistent-tovra/x");
}

}  // namespace
}  // namespace tovra
