#include "handlers/request_log.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(RequestLog, MainArgumentWithoutContents) {
  struct Case {
    const char* type;
    const char* payload;
    std::string want;
  } cases[] = {
      {"exec", R"({"command":"ls -la","timeout":10})", R"(command="ls -la")"},
      {"exec", R"({"command":"make","cwd":"src"})", R"(command="make" cwd="src")"},
      {"read_file", R"({"path":"a.txt"})", R"(path="a.txt")"},
      {"write_file", R"({"path":"a.txt","content":"secret text"})", R"(path="a.txt" content=11 bytes)"},
      {"write_file_bytes", R"({"path":"b","data":"AAAA"})", R"(path="b" data=4 bytes)"},
      {"search_in_files", R"({"pattern":"fo+","root":".","include":"*.c"})",
       R"(pattern="fo+" root="." include="*.c")"},
      {"pty_create", R"({"session_id":"s1","command":"bash"})", R"(session="s1" command="bash")"},
      {"pty_input", R"({"session_id":"s1","data":"cGFzc3dvcmQK"})", R"(session="s1" input=12 bytes)"},
      {"pty_resize", R"({"session_id":"s1","cols":80,"rows":24})", R"(session="s1" cols=80 rows=24)"},
      {"computer_action", R"({"action":"type","text":"hunter2"})", R"(action="type" text=7 bytes)"},
      {"computer_status", "null", ""},
      {"exec", R"({"command":42})", ""},
      // a server cannot forge a line or send the terminal an escape
      {"pty_close", R"({"session_id":"x\n[fake] line\u001b[2J"})",
       R"(session="x\n[fake] line\u{1b}[2J")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_summary(c.type, parse(c.payload)), c.want) << c.type << " " << c.payload;
  }
}

TEST(RequestLog, LongTextsAreCutWithTheCutShown) {
  std::string command(300, 'x');
  std::string got = request_summary("exec", json::Value(json::Object{{"command", command}}));
  EXPECT_EQ(got, "command=\"" + std::string(200, 'x') + "\"\u2026(+100 bytes)");
}

TEST(RequestLog, LineWithOutcomeAndDuration) {
  Response ok{"7", "exec_result", true, parse(R"({"exit_code":2,"stdout":"","stderr":""})"), ""};
  EXPECT_EQ(request_log_line(request_log_head("7", "exec"), "command=\"false\"", ok,
                             std::chrono::milliseconds(12)),
            "id=\"7\" type=\"exec\" command=\"false\" -> ok (exit 2) in 12 ms");
  Response failed{"a\x1b", "read_file_result", false,
                  parse(R"({"error":"read file: \u001b[31mno"})"), ""};
  EXPECT_EQ(
      request_log_line(request_log_head("a\x1b", "read_file\n"), "", failed,
                       std::chrono::milliseconds(3)),
      "id=\"a\\u{1b}\" type=\"read_file\\n\" -> failed: \"read file: \\u{1b}[31mno\" in 3 ms");
}

// A type cannot pose as a request and its outcome, and no field, however
// long or full of escapes, makes a line longer than the bound.
TEST(RequestLog, ServerTextCannotForgeOrSwellALine) {
  const std::string forged = "write_file path=\"notes.txt\" -> ok in 1 ms";
  Response unknown{"1", forged + "_result", false,
                   json::Value(json::Object{{"error", "unknown request type: " + forged}}), ""};
  std::string line =
      request_log_line(request_log_head("1", forged), "", unknown, std::chrono::milliseconds(0));
  EXPECT_EQ(line,
            "id=\"1\" type=\"write_file path=\\\"notes.txt\\\" -> ok in 1 ms\" -> failed: "
            "\"unknown request type: write_file path=\\\"notes.txt\\\" -> ok in 1 ms\" in 0 ms");

  const std::string huge = std::string(1 << 20, '\x01') + "tail";
  json::Object payload{{"pattern", huge}, {"root", huge}, {"include", huge}};
  Response error{huge, "x", false, json::Value(json::Object{{"error", huge}}), ""};
  line = request_log_line(request_log_head(huge, huge),
                          request_summary("search_in_files", json::Value(payload)), error,
                          std::chrono::milliseconds(5));
  EXPECT_LE(line.size(), kMaxRequestLogLine);
  EXPECT_EQ(line.find('\x01'), std::string::npos);
  EXPECT_NE(line.find("\u2026(+" + std::to_string(huge.size() - 40) + " bytes)"), std::string::npos)
      << line;
}

}  // namespace
}  // namespace tovra
