#include "handlers/request_log.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tovra {
namespace {

// Bytes of each field between its quotes. A line holds at most the id,
// the type, three texts of the summary and the error text; with the
// labels, numbers and markers that stays under kMaxRequestLogLine.
constexpr std::size_t kMaxId = 200;
constexpr std::size_t kMaxType = 100;
constexpr std::size_t kMaxShown = 200;
constexpr std::size_t kMaxError = 1000;

// A text member, quoted and escaped, cut to kMaxShown bytes.
void add_text(std::string& out, const json::Value& payload, std::string_view member,
              std::string_view label) {
  const json::Value* v = payload.find(member);
  if (!v || !v->is_string()) return;
  if (!out.empty()) out += ' ';
  out += fmt::format("{}={}", label, quote_cut(v->as_string(), kMaxShown));
}

// Only how long a text member is: its content is the user's business.
void add_length(std::string& out, const json::Value& payload, std::string_view member,
                std::string_view label) {
  const json::Value* v = payload.find(member);
  if (!v || !v->is_string()) return;
  if (!out.empty()) out += ' ';
  out += fmt::format("{}={} bytes", label, v->as_string().size());
}

void add_number(std::string& out, const json::Value& payload, std::string_view member) {
  const json::Value* v = payload.find(member);
  if (!v || !v->is_number()) return;
  if (!out.empty()) out += ' ';
  out += fmt::format("{}={}", member, json::write(*v));
}

}  // namespace

std::string request_log_head(std::string_view id, std::string_view type) {
  return fmt::format("id={} type={}", quote_cut(id, kMaxId), quote_cut(type, kMaxType));
}

std::string request_summary(std::string_view type, const json::Value& payload) {
  std::string out;
  if (type == "exec") {
    add_text(out, payload, "command", "command");
    add_text(out, payload, "cwd", "cwd");
  } else if (type == "read_file" || type == "read_file_bytes" || type == "list_files") {
    add_text(out, payload, "path", "path");
  } else if (type == "write_file") {
    add_text(out, payload, "path", "path");
    add_length(out, payload, "content", "content");
  } else if (type == "write_file_bytes") {
    add_text(out, payload, "path", "path");
    add_length(out, payload, "data", "data");
  } else if (type == "find_files" || type == "search_in_files") {
    add_text(out, payload, "pattern", "pattern");
    add_text(out, payload, "root", "root");
    add_text(out, payload, "include", "include");
  } else if (type == "pty_create") {
    add_text(out, payload, "session_id", "session");
    add_text(out, payload, "command", "command");
  } else if (type == "pty_input") {
    add_text(out, payload, "session_id", "session");
    add_length(out, payload, "data", "input");
  } else if (type == "pty_resize") {
    add_text(out, payload, "session_id", "session");
    add_number(out, payload, "cols");
    add_number(out, payload, "rows");
  } else if (type == "pty_close") {
    add_text(out, payload, "session_id", "session");
  } else if (type == "computer_action") {
    add_text(out, payload, "action", "action");
    add_length(out, payload, "text", "text");
  }
  return out;
}

std::string request_log_line(std::string_view head, std::string_view summary,
                             const Response& response, std::chrono::steady_clock::duration took) {
  std::string outcome;
  if (response.success) {
    outcome = "ok";
    const json::Value* code = response.payload.find("exit_code");
    if (code && code->is_number()) outcome += fmt::format(" (exit {})", json::write(*code));
  } else {
    // The error text may hold what the server sent ("unknown request type:
    // ..."): it is quoted like the server's own texts.
    const json::Value* error = response.payload.find("error");
    outcome = fmt::format("failed: {}", error && error->is_string()
                                            ? quote_cut(error->as_string(), kMaxError)
                                            : std::string("(no error text)"));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return fmt::format("{}{}{} -> {} in {} ms", head, summary.empty() ? "" : " ", summary, outcome,
                     ms);
}

}  // namespace tovra
