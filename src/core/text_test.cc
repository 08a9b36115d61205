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
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\nb\rc\td\x7f", "a\\x0ab\\x0dc\\x09d\\x7f"},
      {"\xc2\x9b" "2J", "\\u{9b}2J"},
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space is printable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_control(c.in), c.want);
  }
}

}  // namespace
}  // namespace tovra
