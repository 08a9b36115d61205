#pragma once

// What the connect loop does once an attempt has ended: the status it
// publishes, what it tells the person running the session, and whether it
// waits and tries again or ends the session. Kept apart from the I/O so
// that every path can be checked without a socket.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "net/connection_notes.h"
#include "net/session_end.h"

namespace tovra {

namespace status {
struct Idle {};
struct Connecting {};
struct Connected {
  std::string runner_id;
};
struct Replaced {};
struct Disconnected {
  std::string error;
};
}  // namespace status
using RunnerStatus = std::variant<status::Idle, status::Connecting, status::Connected,
                                  status::Replaced, status::Disconnected>;

// The failure of one attempt.
struct ClientError {
  enum class Kind { kConnection, kRead, kReplaced };
  Kind kind;
  std::string text;
  // "connection error: {}", "read error: {}", "replaced by new runner connection"
  std::string display() const;
};

// How one attempt ended.
struct AttemptEnd {
  tl::expected<void, ClientError> outcome;
  // The line for the server's ordinary close, when it closed the
  // connection (describe_server_close()).
  std::optional<std::string> server_close;
};

// One thing to tell the person running the session (ClientReport).
struct Said {
  enum class What { kConnectionLost, kHint, kReconnecting, kReplaced, kServerClosed };
  What what;
  std::string text;  // empty for kReconnecting and kReplaced
  bool operator==(const Said&) const = default;
};

struct AfterAttempt {
  std::optional<RunnerStatus> status;  // to publish, if any
  std::vector<Said> say;               // in this order
  // The session is over, for this reason; otherwise wait the backoff delay
  // and try again.
  std::optional<SessionEnd> end;
};

// The decision after `attempt`. `shutdown` tells whether the shutdown
// signal is set; `scheme` is the URL's ("ws", "wss"; empty when it did not
// parse). Each hint is given once a session: `hinted` holds those given.
AfterAttempt after_attempt(const AttemptEnd& attempt, bool shutdown, std::string_view scheme,
                           std::set<FailureKind>& hinted);

}  // namespace tovra
