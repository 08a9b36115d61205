#include "app/ui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace tovra::ui {
namespace {

struct LineCase {
  const char* name;
  std::string got;
  std::string want;
};

TEST(Ui, PlainLines) {
  const std::string rule = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "\u2500";
    return s;
  }();
  const LineCase cases[] = {
      {"banner", format_banner("377c826", false), "\n  tovra v377c826\n"},
      {"info", format_info("Waiting for connection...", false),
       "  \u25CF Waiting for connection...\n"},
      {"warn", format_warn("Shutting down...", false), "  \u25B2 Shutting down...\n"},
      {"error", format_error("bad", false), "  \u2716 bad\n"},
      {"success", format_success("Connected", false), "  \u2714 Connected\n"},
      {"dim", format_dim("--keep-awake", false), "--keep-awake"},
      {"separator", format_separator(false), "  " + rule + "\n"},
      {"update", format_update_notice("1.0", "1.1", "run this", false),
       "\n  \u250C Update available: 1.0 \u2192 1.1\n  \u2514 run this\n"},
      {"update, empty command", format_update_notice("1.0", "1.1", "", false),
       "\n  \u250C Update available: 1.0 \u2192 1.1\n  \u2514 \n"},
      // Only the first line of a message gets the indent and glyph.
      {"multi-line message", format_info("one\ntwo", false), "  \u25CF one\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Ui, ColouredLines) {
  const LineCase cases[] = {
      {"banner", format_banner("377c826", true),
       "\n  \x1b[1m\x1b[36mtovra\x1b[0m \x1b[2mv377c826\x1b[0m\n"},
      {"info", format_info("hi", true), "  \x1b[36m\u25CF\x1b[0m hi\n"},
      {"warn", format_warn("hi", true), "  \x1b[33m\u25B2\x1b[0m hi\n"},
      {"error", format_error("hi", true), "  \x1b[31m\u2716\x1b[0m hi\n"},
      {"success", format_success("hi", true), "  \x1b[32m\u2714\x1b[0m hi\n"},
      {"dim", format_dim("x", true), "\x1b[2mx\x1b[0m"},
      {"update", format_update_notice("a", "b", "c", true),
       "\n  \x1b[33m\u250C\x1b[0m \x1b[2mUpdate available:\x1b[0m \x1b[2ma\x1b[0m "
       "\x1b[33m\u2192\x1b[0m \x1b[1m\x1b[32mb\x1b[0m\n"
       "  \x1b[33m\u2514\x1b[0m \x1b[2mc\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  std::string sep = format_separator(true);
  EXPECT_EQ(sep.rfind("  \x1b[2m", 0), 0u);
  EXPECT_EQ(sep.substr(sep.size() - 5), "\x1b[0m\n");
  EXPECT_EQ(sep.size(), 2 + 4 + 48 * 3 + 4 + 1u);
}

// The 11-wide key field counts the styled key, escapes included, and counts
// characters rather than bytes.
TEST(Ui, KeyValueField) {
  const LineCase cases[] = {
      {"8 chars", format_key_value("Endpoint", "wss://h", false), "  \u25B8 Endpoint    wss://h\n"},
      {"10 chars", format_key_value("Keep awake", "true", false), "  \u25B8 Keep awake  true\n"},
      {"longer than the field", format_key_value("Much longer key", "v", false),
       "  \u25B8 Much longer key v\n"},
      {"non-ASCII key", format_key_value("\u00E9t\u00E9", "v", false),
       "  \u25B8 \u00E9t\u00E9         v\n"},
      {"colour, 8 chars: no fill", format_key_value("Endpoint", "u", true),
       "  \x1b[36m\u25B8\x1b[0m \x1b[2mEndpoint\x1b[0m \x1b[97mu\x1b[0m\n"},
      {"colour, 2 chars: one space of fill", format_key_value("ab", "u", true),
       "  \x1b[36m\u25B8\x1b[0m \x1b[2mab\x1b[0m  \x1b[97mu\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The printing functions write to fd 2 and leave colour off when it is not a
// terminal.
TEST(Ui, WritesPlainTextToRedirectedStderr) {
  tovra::testing::TempDir dir;
  std::string path = dir / "stderr";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);

  banner("v1");
  info("i");
  warn("w");
  error("e");
  success("s");
  key_value("Work dir", dim("/tmp"));
  separator();
  update_notice("1", "2", "cmd");

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  std::string want = format_banner("v1", false) + format_info("i", false) +
                     format_warn("w", false) + format_error("e", false) +
                     format_success("s", false) + format_key_value("Work dir", "/tmp", false) +
                     format_separator(false) + format_update_notice("1", "2", "cmd", false);
  EXPECT_EQ(got.str(), want);
  EXPECT_EQ(got.str().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tovra::ui
