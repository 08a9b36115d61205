#include "core/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

using json::Value;

Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

template <class R>
std::string decode_error(std::string_view text) {
  auto r = record::decode<R>(parsed(text));
  return r ? "(decoded)" : r.error();
}

template <class R>
std::string reencoded(std::string_view text) {
  auto r = record::decode<R>(parsed(text));
  return r ? json::write(record::encode(*r)) : "error: " + r.error();
}

TEST(DecodeRequest, ReadsTheEnvelope) {
  struct Case {
    std::string text;
    std::string id, type, payload;  // payload as written
  };
  const Case cases[] = {
      {R"({"id":"7","type":"exec","payload":{"command":"ls","timeout":10}})", "7", "exec",
       R"({"command":"ls","timeout":10})"},
      {R"({"type":"exec"})", "", "exec", "null"},
      {" \n{ \"payload\" : [1] ,\t\"type\":\"x\" , \"id\" : \"a\" }\r\n", "a", "x", "[1]"},
      {R"({"junk":1,"type":"t","junk":{"deep":[]},"payload":null})", "", "t", "null"},
      {R"(["7","exec",{"command":"ls"}])", "7", "exec", R"({"command":"ls"})"},
      {R"([ "", "ping" ])", "", "ping", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_request(c.text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(json::write(r->payload), c.payload);
  }
}

TEST(DecodeRequest, ReportsFaultsWithPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":7,"type":"exec"})",
       "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":null,"type":"x"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"1","type":-2.5})",
       "invalid type: floating point `-2.5`, expected a string at line 1 column 21"},
      {R"({"type":["a"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"type": {}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"id":"1"})", "missing field `type` at line 1 column 10"},
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 18"},
      {R"({"type":"a","payload":1,"payload":2})", "duplicate field `payload` at line 1 column 33"},
      {R"({"id":"1","id" :"2","type":"a"})", "duplicate field `id` at line 1 column 15"},
      {R"(["7"])", "invalid length 1, expected struct Request with 3 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Request with 3 elements at line 1 column 2"},
      {R"(["7","exec",null,1])",
       "invalid length 4, expected fewer elements in array at line 1 column 19"},
      {R"([7,"exec"])", "invalid type: integer `7`, expected a string at line 1 column 2"},
      {R"("exec")", "invalid type: string \"exec\", expected struct Request at line 1 column 6"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {R"({"type":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"type":"a")", "EOF while parsing an object at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"a",})", "trailing comma at line 1 column 13"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"({"type":"a","payload":{"x":[}})", "expected value at line 1 column 29"},
      // The first fault in reading order wins.
      {R"({"id":5,"type":)", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"{\n  \"type\": \"a\",\n  \"id\": true\n}",
       "invalid type: boolean `true`, expected a string at line 3 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_request(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DecodeRequest, RequestObjectCountsTowardsTheNestingLimit) {
  auto with_depth = [](std::size_t n) {
    return R"({"type":"t","payload":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  EXPECT_TRUE(decode_request(with_depth(127)).has_value());
  EXPECT_EQ(decode_request(with_depth(128)).error(),
            "recursion limit exceeded at line 1 column 150");
}

TEST(DecodeRequest, KeepsLargePayloadStrings) {
  std::string data(1 << 20, 'A');
  auto r = decode_request(R"({"type":"write_file_bytes","payload":{"path":"p","data":")" + data +
                          "\"}}");
  ASSERT_TRUE(r.has_value());
  auto p = record::decode<FilePayload>(std::move(r->payload));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->data, data);
}

TEST(EncodeResponse, WritesAllFourMembersSorted) {
  Response ok{"7", "exec_result", true, record::encode(ExecResult{0, "out\n", ""})};
  EXPECT_EQ(encode_response(ok),
            R"({"id":"7","payload":{"exit_code":0,"stderr":"","stdout":"out\n"},)"
            R"("success":true,"type":"exec_result"})");
  Response empty{"", "write_file_result", true, Value(json::Object{})};
  EXPECT_EQ(encode_response(empty),
            R"({"id":"","payload":{},"success":true,"type":"write_file_result"})");
  Response failed{"a\"b", "x_result", false, error_object("unknown request type: x")};
  const std::string expected =
      R"({"id":"a\"b","payload":{"error":"unknown request type: x"},"success":false,)"
      R"("type":"x_result"})";
  EXPECT_EQ(encode_response(failed), expected);
  EXPECT_EQ(json::write(response_value(failed)), expected);
}

// A payload already written as text goes in as it is, in either form,
// around an id that needs escapes; a failure never carries one.
TEST(EncodeResponse, WritesAPayloadGivenAsText) {
  const std::string expected =
      R"({"id":"a\"b","payload":{"files":["x"]},"success":true,"type":"find_files_result"})";
  Response r{"a\"b", "find_files_result", true, Value()};
  r.payload_text = R"({"files":["x"]})";
  EXPECT_EQ(encode_response(r), expected);
  EXPECT_EQ(json::write(response_value(r)), expected);
  EXPECT_EQ(encode_response(std::move(r)), expected);
}

TEST(EncodeResponse, ReservesLargePayloadsOnce) {
  Response r{"1", "read_file_bytes_result", true,
             record::encode(FileResult{std::nullopt, std::string(1 << 20, 'Q')})};
  std::string out = encode_response(r);
  EXPECT_EQ(out.size(), (1u << 20) + 79);
  EXPECT_LT(out.capacity(), out.size() + 4096);  // not grown by doubling
}

TEST(EncodeResponse, BuildsEventsAndKeepalives) {
  EXPECT_EQ(json::write(make_event("pty_exit", Value(json::Object{{"session_id", Value("s")},
                                                                  {"exit_code", Value(-1)}}))),
            R"({"payload":{"exit_code":-1,"session_id":"s"},"type":"pty_exit"})");
  EXPECT_EQ(keepalive_text("ping"), R"({"type":"ping"})");
  EXPECT_EQ(keepalive_text("pong"), R"({"type":"pong"})");
}

TEST(RecordDecode, ReportsFaultsLikeTheReader) {
  struct Case {
    std::string (*decode)(std::string_view);
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {decode_error<ExecPayload>, "null", "invalid type: null, expected struct ExecPayload"},
      {decode_error<ExecPayload>, "5", "invalid type: integer `5`, expected struct ExecPayload"},
      {decode_error<FilePayload>, R"("a\"b\n\u0001")",
       R"(invalid type: string "a\"b\n\u{1}", expected struct FilePayload)"},
      {decode_error<ExecPayload>, "{}", "missing field `command`"},
      {decode_error<ExecPayload>, R"({"command":"ls","command":"x"})", "duplicate field `command`"},
      {decode_error<ExecPayload>, R"({"command":"ls","timeout":"10"})",
       R"(invalid type: string "10", expected u64)"},
      {decode_error<ExecPayload>, R"({"command":"ls","timeout":-1})",
       "invalid value: integer `-1`, expected u64"},
      {decode_error<ExecPayload>, R"({"command":"ls","timeout":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {decode_error<ExecPayload>, R"({"command":"ls","timeout":2.0})",
       "invalid type: floating point `2.0`, expected u64"},
      {decode_error<ExecPayload>, R"({"command":"ls","timeout":1e20})",
       "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {decode_error<ExecPayload>, R"({"command":true})",
       "invalid type: boolean `true`, expected a string"},
      {decode_error<ExecPayload>, R"({"command":[]})", "invalid type: sequence, expected a string"},
      {decode_error<ExecPayload>, R"({"command":{}})", "invalid type: map, expected a string"},
      {decode_error<ExecPayload>, R"(["ls"])",
       "invalid length 1, expected struct ExecPayload with 3 elements"},
      {decode_error<ExecPayload>, R"(["ls",null,5,6])",
       "invalid length 4, expected fewer elements in array"},
      {decode_error<ListFilesPayload>, "[]",
       "invalid length 0, expected struct ListFilesPayload with 1 element"},
      {decode_error<FilePayload>, R"({"content":5})",
       "invalid type: integer `5`, expected a string"},  // before the missing path
      {decode_error<PtyCreatePayload>, R"(["s"])",
       "invalid length 1, expected struct PtyCreatePayload with 5 elements"},
      {decode_error<PtyCreatePayload>, R"({"session_id":"s","cols":70000})",
       "invalid value: integer `70000`, expected u16"},
      {decode_error<PtyCreatePayload>, R"({"session_id":"s","args":null})",
       "invalid type: null, expected a sequence"},
      {decode_error<PtyCreatePayload>, R"({"session_id":"s","args":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {decode_error<PtyResizePayload>, R"({"session_id":"s","cols":1})", "missing field `rows`"},
      {decode_error<ComputerActionPayload>, R"({"action":"a","coordinate":[1]})",
       "invalid length 1, expected an array of length 2"},
      {decode_error<ComputerActionPayload>, R"({"action":"a","coordinate":[1,2,3]})",
       "invalid length 3, expected fewer elements in array"},
      {decode_error<ComputerActionPayload>, R"({"action":"a","coordinate2":{}})",
       "invalid type: map, expected an array of length 2"},
      {decode_error<ComputerActionPayload>, R"({"action":"a","coordinate":[1,-2]})",
       "invalid value: integer `-2`, expected u32"},
      {decode_error<ComputerActionPayload>, R"({"action":"a","scroll_x":3000000000})",
       "invalid value: integer `3000000000`, expected i32"},
      {decode_error<ComputerActionPayload>, R"({"action":"a","scroll_y":-3000000000})",
       "invalid value: integer `-3000000000`, expected i32"},
      {decode_error<InfoPayload>, R"({"os":"o","work_dir":"w","computer_status":{}})",
       "missing field `supported`"},
      {decode_error<InfoPayload>, R"({"os":"o","work_dir":"w","computer_status":[]})",
       "invalid length 0, expected struct ComputerStatusPayload with 5 elements"},
      {decode_error<ComputerStatusPayload>, R"({"supported":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.decode(c.text), c.error);
  }
}

TEST(RecordDecode, AcceptsObjectAndArrayForms) {
  struct Case {
    std::string (*reencode)(std::string_view);
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {reencoded<ExecPayload>, R"(["ls", null, 5])", R"({"command":"ls","timeout":5})"},
      {reencoded<ExecPayload>, R"({"timeout":null,"cwd":"d","x":1,"x":2,"command":"c"})",
       R"({"command":"c","cwd":"d"})"},
      {reencoded<PtyCreatePayload>, R"({"session_id":"s"})",
       R"({"args":[],"cols":0,"rows":0,"session_id":"s"})"},
      {reencoded<PtyCreatePayload>, R"(["s", null, ["-l"], 80])",
       R"({"args":["-l"],"cols":80,"rows":0,"session_id":"s"})"},
      {reencoded<PtyResizePayload>, R"({"session_id":"s","cols":65535,"rows":0})",
       R"({"cols":65535,"rows":0,"session_id":"s"})"},
      {reencoded<ComputerActionPayload>,
       R"({"action":"drag","coordinate":[1,2],"coordinate2":[3,4],"scroll_x":-5,)"
       R"("duration_ms":18446744073709551615,"button":null})",
       R"({"action":"drag","coordinate":[1,2],"coordinate2":[3,4],)"
       R"("duration_ms":18446744073709551615,"scroll_x":-5})"},
      {reencoded<SearchMatchResult>, R"(["f", 3, "x"])", R"({"content":"x","file":"f","line":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.reencode(c.text), c.written);
  }
}

TEST(RecordEncode, AppliesOmissionRules) {
  EXPECT_EQ(json::write(record::encode(FileResult{"text", std::nullopt})), R"({"content":"text"})");
  EXPECT_EQ(json::write(record::encode(FileResult{std::nullopt, "QUJD"})), R"({"data":"QUJD"})");
  EXPECT_EQ(json::write(record::encode(FileInfoResult{"a", "d/a", true, std::nullopt})),
            R"({"is_dir":true,"name":"a","path":"d/a"})");
  ComputerStatusPayload status{true, "linux", "granted", "denied", std::nullopt};
  EXPECT_EQ(json::write(record::encode(status)),
            R"({"accessibility_permission":"denied","platform":"linux","reason":null,)"
            R"("screen_capture_permission":"granted","supported":true})");
  InfoPayload info{"linux/x86_64", "/w", {}, std::nullopt};
  EXPECT_EQ(json::write(record::encode(info)), R"({"os":"linux/x86_64","work_dir":"/w"})");
  status.reason = "no display";
  info.pty_sessions = {"b", "a"};
  info.computer_status = status;
  EXPECT_EQ(json::write(record::encode(info)),
            R"({"computer_status":{"accessibility_permission":"denied","platform":"linux",)"
            R"("reason":"no display","screen_capture_permission":"granted","supported":true},)"
            R"("os":"linux/x86_64","pty_sessions":["b","a"],"work_dir":"/w"})");
}

TEST(RecordEncode, MovesFromRvaluesAndCopiesFromLvalues) {
  FileResult kept{std::nullopt, std::string(100, 'x')};
  Value copied = record::encode(kept);
  EXPECT_EQ(kept.data, std::string(100, 'x'));
  Value moved = record::encode(std::move(kept));
  EXPECT_EQ(moved, copied);
  Value source = parsed(R"({"path":"p","data":"d"})");
  auto decoded = record::decode<FilePayload>(source);  // copies
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(source.find("data")->as_string(), "d");
  EXPECT_EQ(record::encode(*record::decode<FilePayload>(std::move(source))),
            record::encode(*decoded));
}

}  // namespace
}  // namespace tovra
