#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tovra::json {
namespace {

struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonParse, ReportsErrorsWithReaderPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"x", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"[1,]", "trailing comma", 1, 4},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"("abc)", "EOF while parsing a string", 1, 4},
      {R"("\)", "EOF while parsing a string", 1, 2},
      {R"("\u12)", "EOF while parsing a string", 1, 5},
      {"[1] x", "trailing characters", 1, 5},
      {"1 2", "trailing characters", 1, 3},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"nulL", "expected ident", 1, 4},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"[-]", "invalid number", 1, 3},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {R"("a\x")", "invalid escape", 1, 4},
      {R"("\u12G4")", "invalid escape", 1, 6},
      {R"("\uDC00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\uD800x")", "unexpected end of hex escape", 1, 8},
      {R"("\uD800\n")", "unexpected end of hex escape", 1, 9},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"{\n  \"a\": x\n}", "expected value", 2, 8},
      {"\"a\xff\"", "invalid unicode code point", 1, 4},
      {"\"\xc0\x80\"", "invalid unicode code point", 1, 4},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 6},  // past U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point", 1, 4},          // cut short
      // An earlier escape fault wins over bad UTF-8 met before it.
      {"\"\xff\\q\"", "invalid escape", 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().line, c.line);
    EXPECT_EQ(v.error().column, c.column);
  }
}

TEST(JsonParse, ErrorTextCarriesPosition) {
  EXPECT_EQ(parse("[1,]").error().to_string(), "trailing comma at line 1 column 4");
}

TEST(JsonParse, NestingLimitIs128) {
  auto nested = [](std::size_t depth, char open, const std::string& inner, char close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
    s += inner;
    s.append(depth, close);
    return s;
  };
  EXPECT_TRUE(parse(nested(128, '[', "", ']')).has_value());
  EXPECT_TRUE(parse(nested(127, '{', "[]", '}')).has_value());
  auto deep = parse(nested(129, '[', "", ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  EXPECT_FALSE(parse(nested(128, '{', "{}", '}')).has_value());
  // Far deeper input fails the same way, without using the stack.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
}

TEST(JsonParse, CountsValuesAgainstTheLimit) {
  auto empties = [](std::size_t n) {
    std::string text = "[";  // the outer array is one value too
    for (std::size_t i = 1; i < n; ++i) text += i == 1 ? "[]" : ",[]";
    return text + "]";
  };
  EXPECT_TRUE(parse(empties(kMaxValues)));
  auto over = parse(empties(kMaxValues + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "value limit exceeded");
  // Members of an object count as well, wherever they are.
  std::string wide = R"({"id":"1","ignored":[)";
  for (std::size_t i = 0; i < kMaxValues; ++i) wide += i ? ",0" : "0";
  EXPECT_EQ(parse(wide + "]}").error().message, "value limit exceeded");
}

TEST(JsonParse, BuildsValuesInDocumentOrderKeepingDuplicates) {
  auto v = parse(R"( {"b": [1, {"x": null}], "a": true, "b": "second", "": {}} )");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value, Value(Array{Value(1), Value(Object{{"x", Value()}})}));
  EXPECT_EQ(o[1], (Member{"a", Value(true)}));
  EXPECT_EQ(o[2], (Member{"b", Value("second")}));
  EXPECT_EQ(o[3], (Member{"", Value(Object{})}));
  EXPECT_EQ(*v->find("b"), o[0].value);  // find returns the first
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonParse, ClassifiesNumbers) {
  using K = Value::Kind;
  struct Case {
    std::string text;
    Value expected;
  };
  const Case cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5", Value(1.5)},
      {"1E2", Value(100.0)},
      {"25e-1", Value(2.5)},
      {"-0.125e+1", Value(-1.25)},
      {"1e-400", Value(0.0)},
      {"0.1", Value(0.1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(*v, c.expected);
  }
  auto neg_zero = parse("-0");
  ASSERT_EQ(neg_zero->kind(), K::kDouble);
  EXPECT_TRUE(std::signbit(neg_zero->as_double()));
}

TEST(JsonParse, DecodesStrings) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"h\xc3\xa9llo \xf0\x9f\x98\x80 \x7f\"", "h\xc3\xa9llo \xf0\x9f\x98\x80 \x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(v->as_string(), c.expected);
  }
}

TEST(JsonParse, AllocatesLongStringsAtTheirFinalSize) {
  std::string body(1 << 20, 'Z');
  auto v = parse(R"({"data":")" + body + "\"}");
  ASSERT_TRUE(v.has_value());
  const std::string& s = v->find("data")->as_string();
  EXPECT_EQ(s, body);
  EXPECT_EQ(s.capacity(), body.size());
}

// The string scanner reads 32 and 8 bytes at a time: put each kind of
// special byte at every offset of a string longer than two blocks.
TEST(JsonParse, FindsSpecialBytesAtEveryOffset) {
  for (std::size_t at = 0; at < 70; ++at) {
    SCOPED_TRACE(at);
    std::string body(70, 'x');
    auto with = [&](std::string_view piece) {
      std::string b = body;
      b.replace(at, 1, piece);
      return b;
    };
    auto esc = parse("\"" + with("\\n") + "\"");
    ASSERT_TRUE(esc.has_value());
    EXPECT_EQ(esc->as_string(), with("\n"));
    auto utf8 = parse("\"" + with("\xc3\xa9") + "\"");
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8->as_string(), with("\xc3\xa9"));
    auto ctl = parse("\"" + with("\x1f") + "\"");
    ASSERT_FALSE(ctl.has_value());
    EXPECT_EQ(ctl.error().column, at + 2);
    auto cut = parse("\"" + body.substr(0, at) + "\"");
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->as_string(), body.substr(0, at));
  }
}

TEST(JsonParse, ReaderStepsThroughADocument) {
  Reader r(R"(  {"k" : [1]} tail)");
  EXPECT_EQ(r.peek(), '{');
  r.skip();
  auto key = r.string();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "k");
  EXPECT_EQ(r.peek(), ':');
  r.skip();
  auto v = r.value(1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value(Array{Value(1)}));
  EXPECT_EQ(r.peek(), '}');
  r.skip();
  EXPECT_EQ(r.peek(), 't');
  EXPECT_EQ(r.error("e").column, 14);  // after the consumed white space
  EXPECT_EQ(r.peek_error("e").column, 15);
  // The depth given counts against the limit.
  Reader deep("[[1]]");
  EXPECT_EQ(deep.value(kMaxDepth - 1).error().message, "recursion limit exceeded");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(write(Value("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9")),
            "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\"");
  EXPECT_EQ(write(Value(std::string("\0x", 2))), "\"\\u0000x\"");
  for (std::size_t at = 0; at < 70; ++at) {
    std::string s(70, 'y');
    s[at] = '"';
    std::string expected = "\"" + s.substr(0, at) + "\\\"" + s.substr(at + 1) + "\"";
    EXPECT_EQ(write(Value(s)), expected) << at;
  }
}

TEST(JsonWrite, SortsMembersByBytesAtEveryLevel) {
  Value v(Object{
      {"b", Value(1)},
      {"\xc3\xa9", Value(2)},
      {"a", Value(Object{{"d", Value(1)},
                         {"c", Value(Array{Value(Object{{"z", Value()}, {"y", Value()}})})}})},
      {"B", Value(3)},
      {"a", Value("second a")}});
  EXPECT_EQ(write(v), R"({"B":3,"a":{"c":[{"y":null,"z":null}],"d":1},"a":"second a","b":1,")"
                      "\xc3\xa9\":2}");
  EXPECT_EQ(write(Value(Object{})), "{}");
  EXPECT_EQ(write(Value(Array{})), "[]");
}

TEST(JsonWrite, WritesNumbers) {
  struct Case {
    Value value;
    std::string expected;
  };
  const Case cases[] = {
      {Value(0), "0"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(1.0), "1.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.0), "0.0"},
      {Value(0.5), "0.5"},
      {Value(123456.789), "123456.789"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.5e16), "1.5e16"},
      {Value(12345678901234567890.0), "1.2345678901234567e19"},
      {Value(0.0001), "0.0001"},
      {Value(1e-5), "0.00001"},
      {Value(1e-6), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(-2.5e-300), "-2.5e-300"},
      {Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value(5e-324), "5e-324"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::nan("")), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.expected);
  }
}

TEST(JsonWrite, RoundTripsThroughParse) {
  const std::string texts[] = {
      R"({"a":[1,-2,3.25,true,false,null,"x\n\u0001"],"b":{"c":{}}})",
      R"([1e-7,1e300,-0.0,18446744073709551615,-9223372036854775808])",
  };
  for (const auto& t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    auto again = parse(write(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
  }
  EXPECT_EQ(write(*parse(R"( { "z" : 1e16 , "a" : [ 1.0 ] } )")), R"({"a":[1.0],"z":1e16})");
}

TEST(JsonWrite, AppendsToExistingText) {
  std::string out = "prefix:";
  write_to(out, Value(Array{Value("a"), Value(1)}));
  EXPECT_EQ(out, R"(prefix:["a",1])");
}

}  // namespace
}  // namespace tovra::json
