#include "core/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool expected;
};

TEST(Glob, MatchesWholeNames) {
  const MatchCase cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "main.rs.bak", false},
      {"*.rs", ".rs", true},
      {"*.rs", "main.RS", false},
      {"main.rs", "main.rs", true},
      {"main", "main.rs", false},
      {"*", "anything", true},
      {"*", "", true},
      {"a*", "abc", true},
      {"a*", "ba", false},
      {"a*c", "ac", true},
      {"a*c", "abcbc", true},
      {"a*c", "abcb", false},
      {"*b*", "abc", true},
      {"*b*", "ac", false},
      {"a*b*c", "abbbc", true},
      {"a*bc*bc", "abcbc", true},
      {"a*bc*bc", "abcb", false},
      {"ab*ba", "aba", false},  // the ends may not overlap
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "é", true},  // one character, two bytes
      {"??", "é", false},
      {"a?c", "a€c", true},
      {"*?", "", false},
      {"*??", "ab", true},
      {"?*?", "a", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]", "b", false},
      {"[!a-c]", "d", true},
      {"[^a-c]", "d", true},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\\]", "\\", true},  // a backslash is a member inside a class
      {"[*?]", "*", true},
      {"[*?]", "a", false},
      {"[α-ω]", "λ", true},
      {"[α-ω]", "a", false},
      {"*[0-9]", "v10", true},
      {"*[0-9]", "v1x", false},
      {"*[0-9]?", "v1x", true},
      {"{a,b}", "a", true},
      {"{a,b}", "ab", false},
      {"*.{rs,toml}", "Cargo.toml", true},
      {"*.{rs,toml}", "lib.rs", true},
      {"*.{rs,toml}", "lib.c", false},
      {"{,x}y", "y", true},
      {"{}", "", true},
      {"{*.h,[Mm]akefile}", "Makefile", true},
      {"a,b", "a,b", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\{a\\}", "{a}", true},
      {"\\a", "a", true},
      {"**", "deep.txt", true},
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "main.c", false},
      {"**/**", "x", true},
      {"a/b", "a/b", false},  // names hold no "/"
      {"*/x", "x", false},
      {"a/**", "a", false},
      {"**/a/**", "a", false},
      {"[/]", "/", false},
      {"[!/]", "a", false},
      {"\\/", "/", false},
      {"**/", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob) << glob.error();
    EXPECT_EQ(glob->matches(c.name), c.expected);
    if (std::string_view(c.name).find('/') == std::string_view::npos) {
      EXPECT_EQ(glob->matches_reference(c.name), c.expected);
    }
  }
}

TEST(Glob, NamesAreMatchedAsDecodedText) {
  // An invalid byte reads as U+FFFD, one character.
  auto glob = Glob::compile("a?b");
  ASSERT_TRUE(glob);
  EXPECT_TRUE(
      glob->matches("a\xff"
                    "b"));
  auto literal = Glob::compile("a\xEF\xBF\xBD");
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->matches("a\x80"));
}

TEST(Glob, ManyAlternationsUseTheGeneralMatcher) {
  // 2^6 combinations: more than are expanded.
  auto glob = Glob::compile("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}*.{c,h}");
  ASSERT_TRUE(glob);
  EXPECT_TRUE(glob->matches("abbaab.h"));
  EXPECT_TRUE(glob->matches("ababab_x.c"));
  EXPECT_FALSE(glob->matches("abcaab.h"));
  EXPECT_FALSE(glob->matches("abbaab.cc"));
}

TEST(Glob, ErrorTexts) {
  const struct {
    const char* pattern;
    const char* description;
  } cases[] = {
      {"a**", "invalid use of **; must be one path component"},
      {"**a", "invalid use of **; must be one path component"},
      {"a/**b", "invalid use of **; must be one path component"},
      {"***", "invalid use of **; must be one path component"},
      {"{**/a,b}", "invalid use of **; must be one path component"},
      {"[", "unclosed character class; missing ']'"},
      {"[a-", "unclosed character class; missing ']'"},
      {"[]", "unclosed character class; missing ']'"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"abc\\", "dangling '\\'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"[ω-α]", "invalid range; 'ω' > 'α'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto glob = Glob::compile(c.pattern);
    ASSERT_FALSE(glob);
    EXPECT_EQ(glob.error(),
              std::string("error parsing glob '") + c.pattern + "': " + c.description);
  }
}

TEST(Glob, LongNamesWithManyStarsStayLinear) {
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "*b";
  auto glob = Glob::compile(pattern);
  ASSERT_TRUE(glob);
  std::string name(3000, 'a');
  EXPECT_FALSE(glob->matches(name));
  EXPECT_FALSE(glob->matches_reference(name));
  EXPECT_TRUE(glob->matches(name + "b"));
}

}  // namespace
}  // namespace tovra
