#pragma once

// The request log: one line per request at info level under the target
// "tovra_runner::requests", so that the user (or the service's journal)
// can see what the agents did on the machine: the request's id and type,
// its main argument, the outcome and how long it took. File contents,
// typed text and terminal input are never logged, only their length.
//
// Every text in a line that the server chose, or that holds what it chose
// (the id, the type, the main argument, the error text), is quoted with
// its control characters escaped, so it cannot forge a line or reach the
// terminal as an escape sequence; and each is cut to a few hundred bytes,
// the cut shown as `…(+N bytes)`, so that a line stays under
// kMaxRequestLogLine whatever the request holds.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/protocol.h"

namespace tovra {

inline constexpr const char* kRequestLogTarget = "tovra_runner::requests";

// The longest line request_log_line makes, without the logger's own
// header (time, level, target: under 100 bytes).
inline constexpr std::size_t kMaxRequestLogLine = 3900;

// The request's own fields: `id="7" type="exec"`. Made before the request
// is handled, so that the line keeps no copy of a large id.
std::string request_log_head(std::string_view id, std::string_view type);

// The main argument of a request, from its raw payload: `command="ls -la"`,
// `path="a.txt" content=12 bytes`, `pattern="*.rs" root="src"`,
// `session="s1" input=3 bytes`, `action="left_click"`... each text cut to
// 200 bytes. Empty when the payload names nothing.
std::string request_summary(std::string_view type, const json::Value& payload);

// The whole line: `id="7" type="exec" command="ls" -> ok (exit 0) in 12 ms`,
// or `... -> failed: "<error text>" in 3 ms`.
std::string request_log_line(std::string_view head, std::string_view summary,
                             const Response& response, std::chrono::steady_clock::duration took);

}  // namespace tovra
