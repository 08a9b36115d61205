#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  std::string in;
  std::string want;  // utf8_lossy of `in`; equal to `in` when it is valid
};

// The cases of the Unicode recommended practice ("U+FFFD substitution of
// maximal subparts"), each placed where the word-at-a-time scan would
// otherwise skip it.
const Case kCases[] = {
    {"", ""},
    {"plain ascii", "plain ascii"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
    {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000, just past the surrogates
    {"\x80", R},                               // lone continuation
    {"a\x80\xBF"
     "b",
     "a" + R + R + "b"},  // each continuation on its own
    {"\xC0\xAF", R + R},  // overlong, C0 never valid
    {"\xC1\xBF", R + R},
    {"\xE0\x80\xAF", R + R + R},          // overlong: E0 needs A0..BF
    {"\xF0\x80\x80\xAF", R + R + R + R},  // overlong: F0 needs 90..BF
    {"\xED\xA0\x80", R + R + R},          // surrogate U+D800
    {"\xED\xBF\xBF", R + R + R},          // surrogate U+DFFF
    {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
    {"\xF5\x80", R + R},
    {"\xFF\xFE", R + R},
    {"\xE2\x82", R},  // truncated: one subpart
    {"\xE2\x82x", R + "x"},
    {"\xF0\x9F\x98", R},
    {"\xF0\x9F\x98\xE2\x82\xAC", R + "\xE2\x82\xAC"},
    {"\xC3", R},
    {"\xC3\xC3\xA9", R + "\xC3\xA9"},
    // The example of the Unicode standard, section 3.9.
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    // Errors behind and inside 16-byte ASCII blocks.
    {std::string(16, 'x') + "\x80" + std::string(20, 'y'),
     std::string(16, 'x') + R + std::string(20, 'y')},
    {std::string(13, 'x') + "\xE2\x82\xAC" + std::string(10, 'y') + "\xFF",
     std::string(13, 'x') + "\xE2\x82\xAC" + std::string(10, 'y') + R},
    {std::string(9, 'x') + "\xED\xA0\x80" + std::string(30, 'y'),
     std::string(9, 'x') + R + R + R + std::string(30, 'y')},
    {std::string("a\0b", 3), std::string("a\0b", 3)},
};

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.want);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
    EXPECT_TRUE(is_valid_utf8(c.want));
  }
}

TEST(Utf8, TruncateBytes) {
  const std::string euro = "\xE2\x82\xAC";
  struct {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"ab" + euro, 4, "ab" + R},  // a character cut by the limit: one U+FFFD
      {"ab" + euro, 3, "ab" + R},
      {"ab" + euro, 5, "ab" + euro},
      {"\xFF"
       "abc",
       2, R + "a"},  // invalid bytes before the limit are replaced too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(truncate_bytes(c.in, c.limit), c.want);
  }
}

}  // namespace
}  // namespace tovra
