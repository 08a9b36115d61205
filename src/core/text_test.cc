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

TEST(Text, QuoteCutShowsTheCut) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string want;
  } cases[] = {
      {"short", 10, "\"short\""},
      {"0123456789", 10, "\"0123456789\""},
      {"0123456789a", 10, "\"0123456789\"\u2026(+1 bytes)"},
      // escapes count: "\u{1b}" takes six of the ten bytes
      {"ab\x1b"
       "cdefgh",
       10, "\"ab\\u{1b}cd\"\u2026(+4 bytes)"},
      // a character is never split
      {"abcdefghi\xc3\xa9", 10, "\"abcdefghi\"\u2026(+2 bytes)"},
      {"\"\"\"\"\"\"", 10, "\"\\\"\\\"\\\"\\\"\\\"\"\u2026(+1 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_cut(c.text, c.budget), c.want);
  }
}

}  // namespace
}  // namespace tovra
