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

TEST(RequestLog, LongCommandsAreCut) {
  std::string command(300, 'x');
  std::string got = request_summary("exec", json::Value(json::Object{{"command", command}}));
  EXPECT_EQ(got, "command=\"" + std::string(200, 'x') + "\"... (300 bytes)");
}

TEST(RequestLog, LineWithOutcomeAndDuration) {
  Response ok{"7", "exec_result", true, parse(R"({"exit_code":2,"stdout":"","stderr":""})"), ""};
  EXPECT_EQ(request_log_line("7", "exec", "command=\"false\"", ok, std::chrono::milliseconds(12)),
            "id=\"7\" exec command=\"false\" -> ok (exit 2) in 12 ms");
  Response failed{"a\x1b", "read_file_result", false,
                  parse(R"({"error":"read file: \u001b[31mno"})"), ""};
  EXPECT_EQ(request_log_line("a\x1b", "read_file\n", "", failed, std::chrono::milliseconds(3)),
            "id=\"a\\u{1b}\" read_file\\u{a} -> failed: read file: \\u{1b}[31mno in 3 ms");
}

}  // namespace
}  // namespace tovra
