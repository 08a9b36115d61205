#include "core/text.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(EscapeControl, KeepsPrintableAndEscapesControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"runner-42", "runner-42"},
      {"caf\xc3\xa9 \xe2\x9c\x94", "caf\xc3\xa9 \xe2\x9c\x94"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"a\nb\rc\td\x7f", "a\\u{a}b\\u{d}c\\u{9}d\\u{7f}"},
      {"a\xe2\x80\x8b\xff"
       "b",
       "a\\u{200b}\xef\xbf\xbd"
       "b"},
      {"\xc2\x9b"
       "2J",
       "\\u{9b}2J"},
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space is printable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_control(c.in), c.want);
  }
}

TEST(DebugQuote, QuotesAndEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a.txt", R"("a.txt")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x1b[31m\xc2\x9b", R"("\u{1b}[31m\u{9b}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(debug_quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace tovra
