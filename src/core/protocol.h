#pragma once

// Records of the wire protocol: requests, responses, events and every
// request payload and result. Each record carries one declarative
// description (a Describe specialisation) that drives both its decoding
// from inbound JSON and its encoding to outbound JSON (core/record.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace tovra {

// ---- Envelope ------------------------------------------------------------

struct Request {
  std::string id;       // absent: empty
  std::string type;     // required
  json::Value payload;  // absent: null
};

struct Response {
  std::string id;
  std::string type;
  bool success = false;
  json::Value payload;
  // When not empty: the payload already written as compact JSON, in place
  // of `payload`. Large answers are built this way, without a JSON value
  // of every entry in between.
  std::string payload_text;
};

// ---- Command execution -----------------------------------------------------

struct ExecPayload {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout;
};

struct ExecResult {
  std::int32_t exit_code = 0;
  std::string stdout_text;  // wire name "stdout"
  std::string stderr_text;  // wire name "stderr"
};

// ---- Files ---------------------------------------------------------------

struct FilePayload {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> data;
};

struct FileResult {
  std::optional<std::string> content;
  std::optional<std::string> data;
};

struct ListFilesPayload {
  std::string path;
};

struct FileInfoResult {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
};

// ---- Search --------------------------------------------------------------

struct FindFilesPayload {
  std::string root;
  std::string pattern;
};

struct SearchPayload {
  std::string root;
  std::string pattern;
  std::optional<std::string> include;
};

struct SearchMatchResult {
  std::string file;
  std::uint64_t line = 0;
  std::string content;
};

// ---- Terminals -------------------------------------------------------------

struct PtyCreatePayload {
  std::string session_id;
  std::optional<std::string> command;
  std::vector<std::string> args;  // default empty
  std::uint16_t cols = 0;         // default 0
  std::uint16_t rows = 0;         // default 0
};

struct PtyInputPayload {
  std::string session_id;
  std::string data;
};

struct PtyResizePayload {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct PtyClosePayload {
  std::string session_id;
};

// ---- Computer use ------------------------------------------------------------

struct ComputerActionPayload {
  std::string action;
  std::optional<std::string> display_id;
  std::optional<std::array<std::uint32_t, 2>> coordinate;
  std::optional<std::array<std::uint32_t, 2>> coordinate2;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::int32_t> scroll_x;
  std::optional<std::int32_t> scroll_y;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> button;
};

struct ComputerStatusPayload {
  bool supported = false;
  std::string platform;
  std::string screen_capture_permission;
  std::string accessibility_permission;
  std::optional<std::string> reason;  // written as null when absent
};

// ---- Session messages --------------------------------------------------------

struct InfoPayload {
  std::string os;
  std::string work_dir;
  std::vector<std::string> pty_sessions;                 // omitted when empty
  std::optional<ComputerStatusPayload> computer_status;  // omitted when absent
};

// ---- Envelope encoding and decoding ----------------------------------------

// Decodes the text of one inbound frame. Members are matched by name and
// unknown ones ignored; "id" may be absent (empty), "type" is required,
// "payload" may be absent (null); an array [id, type, payload?] is accepted
// too. Failure texts end with " at line L column C" where reading stopped
// ("missing field `type` at line 1 column 12"). The payload is built in
// place, never copied.
Result<Request> decode_request(std::string_view text);

// {"id":..,"payload":..,"success":..,"type":..} as compact text. The
// rvalue form writes around a payload_text in its own buffer instead of
// copying it.
std::string encode_response(const Response& response);
std::string encode_response(Response&& response);
// The same response as a JSON value; the payload is moved, not copied.
json::Value response_value(Response response);
// {"error": text}: the payload of every failure response.
json::Value error_object(std::string text);
// An unsolicited message: {"payload": payload, "type": type}.
json::Value make_event(std::string type, json::Value payload);
// {"type":"ping"} or {"type":"pong"}.
std::string keepalive_text(std::string_view type);

// ---- Record descriptions -----------------------------------------------------

template <>
struct Describe<ExecPayload> {
  static constexpr std::string_view name = "ExecPayload";
  static constexpr auto fields = std::make_tuple(record::field("command", &ExecPayload::command),
                                                 record::field("cwd", &ExecPayload::cwd),
                                                 record::field("timeout", &ExecPayload::timeout));
};

template <>
struct Describe<ExecResult> {
  static constexpr std::string_view name = "ExecResult";
  static constexpr auto fields = std::make_tuple(record::field("exit_code", &ExecResult::exit_code),
                                                 record::field("stdout", &ExecResult::stdout_text),
                                                 record::field("stderr", &ExecResult::stderr_text));
};

template <>
struct Describe<FilePayload> {
  static constexpr std::string_view name = "FilePayload";
  static constexpr auto fields = std::make_tuple(record::field("path", &FilePayload::path),
                                                 record::field("content", &FilePayload::content),
                                                 record::field("data", &FilePayload::data));
};

template <>
struct Describe<FileResult> {
  static constexpr std::string_view name = "FileResult";
  static constexpr auto fields = std::make_tuple(record::field("content", &FileResult::content),
                                                 record::field("data", &FileResult::data));
};

template <>
struct Describe<ListFilesPayload> {
  static constexpr std::string_view name = "ListFilesPayload";
  static constexpr auto fields = std::make_tuple(record::field("path", &ListFilesPayload::path));
};

template <>
struct Describe<FileInfoResult> {
  static constexpr std::string_view name = "FileInfoResult";
  static constexpr auto fields = std::make_tuple(record::field("name", &FileInfoResult::name),
                                                 record::field("path", &FileInfoResult::path),
                                                 record::field("is_dir", &FileInfoResult::is_dir),
                                                 record::field("size", &FileInfoResult::size));
};

template <>
struct Describe<FindFilesPayload> {
  static constexpr std::string_view name = "FindFilesPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("root", &FindFilesPayload::root),
                      record::field("pattern", &FindFilesPayload::pattern));
};

template <>
struct Describe<SearchPayload> {
  static constexpr std::string_view name = "SearchPayload";
  static constexpr auto fields = std::make_tuple(record::field("root", &SearchPayload::root),
                                                 record::field("pattern", &SearchPayload::pattern),
                                                 record::field("include", &SearchPayload::include));
};

template <>
struct Describe<SearchMatchResult> {
  static constexpr std::string_view name = "SearchMatchResult";
  static constexpr auto fields =
      std::make_tuple(record::field("file", &SearchMatchResult::file),
                      record::field("line", &SearchMatchResult::line),
                      record::field("content", &SearchMatchResult::content));
};

template <>
struct Describe<PtyCreatePayload> {
  static constexpr std::string_view name = "PtyCreatePayload";
  static constexpr auto fields =
      std::make_tuple(record::field("session_id", &PtyCreatePayload::session_id),
                      record::field("command", &PtyCreatePayload::command),
                      record::field("args", &PtyCreatePayload::args, record::kDefault),
                      record::field("cols", &PtyCreatePayload::cols, record::kDefault),
                      record::field("rows", &PtyCreatePayload::rows, record::kDefault));
};

template <>
struct Describe<PtyInputPayload> {
  static constexpr std::string_view name = "PtyInputPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("session_id", &PtyInputPayload::session_id),
                      record::field("data", &PtyInputPayload::data));
};

template <>
struct Describe<PtyResizePayload> {
  static constexpr std::string_view name = "PtyResizePayload";
  static constexpr auto fields =
      std::make_tuple(record::field("session_id", &PtyResizePayload::session_id),
                      record::field("cols", &PtyResizePayload::cols),
                      record::field("rows", &PtyResizePayload::rows));
};

template <>
struct Describe<PtyClosePayload> {
  static constexpr std::string_view name = "PtyClosePayload";
  static constexpr auto fields =
      std::make_tuple(record::field("session_id", &PtyClosePayload::session_id));
};

template <>
struct Describe<ComputerActionPayload> {
  using P = ComputerActionPayload;
  static constexpr std::string_view name = "ComputerActionPayload";
  static constexpr auto fields = std::make_tuple(
      record::field("action", &P::action), record::field("display_id", &P::display_id),
      record::field("coordinate", &P::coordinate), record::field("coordinate2", &P::coordinate2),
      record::field("text", &P::text), record::field("key", &P::key),
      record::field("scroll_x", &P::scroll_x), record::field("scroll_y", &P::scroll_y),
      record::field("duration_ms", &P::duration_ms), record::field("button", &P::button));
};

template <>
struct Describe<ComputerStatusPayload> {
  using P = ComputerStatusPayload;
  static constexpr std::string_view name = "ComputerStatusPayload";
  static constexpr auto fields = std::make_tuple(
      record::field("supported", &P::supported), record::field("platform", &P::platform),
      record::field("screen_capture_permission", &P::screen_capture_permission),
      record::field("accessibility_permission", &P::accessibility_permission),
      record::field("reason", &P::reason, record::kNullWhenAbsent));
};

template <>
struct Describe<InfoPayload> {
  static constexpr std::string_view name = "InfoPayload";
  static constexpr auto fields = std::make_tuple(
      record::field("os", &InfoPayload::os), record::field("work_dir", &InfoPayload::work_dir),
      record::field("pty_sessions", &InfoPayload::pty_sessions,
                    record::kOmitEmpty | record::kDefault),
      record::field("computer_status", &InfoPayload::computer_status));
};

}  // namespace tovra
