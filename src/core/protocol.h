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

// The unsolicited terminal messages: "pty_output" and "pty_exit".
struct PtyOutputEvent {
  std::string session_id;
  std::string data;  // standard base64 of the terminal's bytes
};

struct PtyExitEvent {
  std::string session_id;
  std::int32_t exit_code = 0;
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

// The display an action concerns, as the result's "screen" member.
struct ComputerScreenPayload {
  std::string display_id;  // "primary:{id}" or "display:{id}"
  std::int32_t display_origin_x_px = 0;
  std::int32_t display_origin_y_px = 0;
  std::uint32_t display_width_px = 0;
  std::uint32_t display_height_px = 0;
  std::uint32_t capture_width_px = 0;
  std::uint32_t capture_height_px = 0;
  double display_scale_factor = 1.0;
};

struct ComputerScreenshotPayload {
  std::string media_type;  // "image/png"
  std::string base64;
  std::string data_url;  // "data:image/png;base64,{base64}"
  std::uint32_t scaled_width_px = 0;
  std::uint32_t scaled_height_px = 0;
  double scale_factor = 1.0;
};

struct ComputerBoundsPayload {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ComputerBoundsPayload&, const ComputerBoundsPayload&) = default;
};

struct ComputerDesktopAppPayload {
  std::string name;
  std::optional<std::string> bundle_id;
  std::int64_t pid = 0;
};

struct ComputerDesktopWindowPayload {
  std::optional<std::string> title;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<ComputerBoundsPayload> bounds;
};

struct ComputerDesktopElementPayload {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> editable;
  std::optional<bool> enabled;
  std::optional<bool> focused;
  std::optional<ComputerBoundsPayload> bounds;
  std::optional<std::string> value_preview;
};

// Each "full", "partial" or "unsupported".
struct ComputerDesktopCapabilitiesPayload {
  std::string frontmost_app;
  std::string frontmost_window;
  std::string focused_element;
};

struct ComputerDesktopContextPayload {
  std::optional<ComputerDesktopAppPayload> frontmost_app;
  std::optional<ComputerDesktopWindowPayload> frontmost_window;
  std::optional<ComputerDesktopElementPayload> focused_element;
  std::optional<bool> is_desktop_state;
  ComputerDesktopCapabilitiesPayload capabilities;
  std::optional<std::string> collection_error;
};

struct ComputerActionResultPayload {
  bool success = true;
  std::string action;
  std::optional<ComputerScreenshotPayload> screenshot;
  ComputerScreenPayload screen;
  std::optional<std::array<std::uint32_t, 2>> cursor_position;
  ComputerDesktopContextPayload desktop_context;
  std::optional<std::string> error;  // never filled by this runner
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
struct Describe<PtyOutputEvent> {
  static constexpr std::string_view name = "PtyOutputEvent";
  static constexpr auto fields =
      std::make_tuple(record::field("session_id", &PtyOutputEvent::session_id),
                      record::field("data", &PtyOutputEvent::data));
};

template <>
struct Describe<PtyExitEvent> {
  static constexpr std::string_view name = "PtyExitEvent";
  static constexpr auto fields =
      std::make_tuple(record::field("session_id", &PtyExitEvent::session_id),
                      record::field("exit_code", &PtyExitEvent::exit_code));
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
struct Describe<ComputerScreenPayload> {
  using P = ComputerScreenPayload;
  static constexpr std::string_view name = "ComputerScreenPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("display_id", &P::display_id),
                      record::field("display_origin_x_px", &P::display_origin_x_px),
                      record::field("display_origin_y_px", &P::display_origin_y_px),
                      record::field("display_width_px", &P::display_width_px),
                      record::field("display_height_px", &P::display_height_px),
                      record::field("capture_width_px", &P::capture_width_px),
                      record::field("capture_height_px", &P::capture_height_px),
                      record::field("display_scale_factor", &P::display_scale_factor));
};

template <>
struct Describe<ComputerScreenshotPayload> {
  using P = ComputerScreenshotPayload;
  static constexpr std::string_view name = "ComputerScreenshotPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("media_type", &P::media_type),
                      record::field("base64", &P::base64), record::field("data_url", &P::data_url),
                      record::field("scaled_width_px", &P::scaled_width_px),
                      record::field("scaled_height_px", &P::scaled_height_px),
                      record::field("scale_factor", &P::scale_factor));
};

template <>
struct Describe<ComputerBoundsPayload> {
  using P = ComputerBoundsPayload;
  static constexpr std::string_view name = "ComputerBoundsPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("x", &P::x), record::field("y", &P::y),
                      record::field("width", &P::width), record::field("height", &P::height));
};

template <>
struct Describe<ComputerDesktopAppPayload> {
  using P = ComputerDesktopAppPayload;
  static constexpr std::string_view name = "ComputerDesktopAppPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("name", &P::name), record::field("bundle_id", &P::bundle_id),
                      record::field("pid", &P::pid));
};

template <>
struct Describe<ComputerDesktopWindowPayload> {
  using P = ComputerDesktopWindowPayload;
  static constexpr std::string_view name = "ComputerDesktopWindowPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("title", &P::title), record::field("role", &P::role),
                      record::field("subrole", &P::subrole), record::field("bounds", &P::bounds));
};

template <>
struct Describe<ComputerDesktopElementPayload> {
  using P = ComputerDesktopElementPayload;
  static constexpr std::string_view name = "ComputerDesktopElementPayload";
  static constexpr auto fields = std::make_tuple(
      record::field("role", &P::role), record::field("subrole", &P::subrole),
      record::field("title", &P::title), record::field("description", &P::description),
      record::field("editable", &P::editable), record::field("enabled", &P::enabled),
      record::field("focused", &P::focused), record::field("bounds", &P::bounds),
      record::field("value_preview", &P::value_preview));
};

template <>
struct Describe<ComputerDesktopCapabilitiesPayload> {
  using P = ComputerDesktopCapabilitiesPayload;
  static constexpr std::string_view name = "ComputerDesktopCapabilitiesPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("frontmost_app", &P::frontmost_app),
                      record::field("frontmost_window", &P::frontmost_window),
                      record::field("focused_element", &P::focused_element));
};

template <>
struct Describe<ComputerDesktopContextPayload> {
  using P = ComputerDesktopContextPayload;
  static constexpr std::string_view name = "ComputerDesktopContextPayload";
  static constexpr auto fields =
      std::make_tuple(record::field("frontmost_app", &P::frontmost_app),
                      record::field("frontmost_window", &P::frontmost_window),
                      record::field("focused_element", &P::focused_element),
                      record::field("is_desktop_state", &P::is_desktop_state),
                      record::field("capabilities", &P::capabilities),
                      record::field("collection_error", &P::collection_error));
};

template <>
struct Describe<ComputerActionResultPayload> {
  using P = ComputerActionResultPayload;
  static constexpr std::string_view name = "ComputerActionResultPayload";
  static constexpr auto fields = std::make_tuple(
      record::field("success", &P::success), record::field("action", &P::action),
      record::field("screenshot", &P::screenshot), record::field("screen", &P::screen),
      record::field("cursor_position", &P::cursor_position),
      record::field("desktop_context", &P::desktop_context), record::field("error", &P::error));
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
