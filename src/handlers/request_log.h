#pragma once

// The request log: one line per request at info level under the target
// "tovra_runner::requests", so that the user (or the service's journal)
// can see what the agents did on the machine: the request's id and type,
// its main argument, the outcome and how long it took. File contents,
// typed text and terminal input are never logged, only their length; every
// text the server chose is quoted with its control characters escaped, so
// it cannot forge a log line or reach the terminal as an escape sequence.

#include <chrono>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/protocol.h"

namespace tovra {

inline constexpr const char* kRequestLogTarget = "tovra_runner::requests";

// The main argument of a request, from its raw payload: `command="ls -la"`
// (cut to 200 bytes), `path="a.txt" content=12 bytes`, `pattern="*.rs"
// root="src"`, `session="s1" input=3 bytes`, `action="left_click"`...
// Empty when the payload names nothing.
std::string request_summary(std::string_view type, const json::Value& payload);

// The whole line: `id="7" exec command="ls" -> ok (exit 0) in 12 ms`, or
// `... -> failed: <error text, escaped> in 3 ms`.
std::string request_log_line(std::string_view id, std::string_view type,
                             std::string_view summary, const Response& response,
                             std::chrono::steady_clock::duration took);

}  // namespace tovra
