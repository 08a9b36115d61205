#pragma once

// Records of the wire protocol: requests, responses, events and every
// request payload and result. Each record carries one declarative
// description (a Describe specialisation) that drives both its decoding
// from inbound JSON and its encoding to outbound JSON (core/record.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"

namespace tovra {

// ---- Envelope ------------------------------------------------------------

struct Request {
  std::string id;      // absent: empty
  std::string type;    // required
  json::Value payload; // absent: null
};

struct Response {
  std::string id;
  std::string type;
  bool success = false;
  json::Value payload;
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

}  // namespace tovra
