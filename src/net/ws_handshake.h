#pragma once

// The WebSocket opening handshake of the client side, with no I/O: the
// upgrade request, and the check of the server's response head with the
// texts the runner reports:
//   "HTTP error: 401 Unauthorized",
//   "WebSocket protocol error: httparse error: invalid HTTP status line",
//   "WebSocket protocol error: Key mismatched in \"Sec-WebSocket-Accept\" header".
// Plain functions, callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/random.h"

namespace tovra::ws {

// A response head longer than this is refused.
inline constexpr std::size_t kMaxResponseHead = 16 * 1024;

// A fresh Sec-WebSocket-Key (16 random bytes in base64); fails only when
// the generator does (random_failure_text()).
Result<std::string> make_key(RandomBytes random);

// The upgrade request for `target` ("path?query") on `host` ("host[:port]"):
// version 13, no subprotocol, no extension, nothing else.
std::string upgrade_request(std::string_view target, std::string_view host, std::string_view key);

// The Sec-WebSocket-Accept value a server must answer `key` with; nothing
// when the digest cannot be computed.
std::optional<std::string> accept_key(std::string_view key);

// In the bytes received so far: the size of the response head with its
// blank line (the bytes after it are frames), nothing while it is
// incomplete, or a failure once kMaxResponseHead bytes hold no end.
Result<std::optional<std::size_t>> response_head_size(std::string_view received);

// Checks a response head (as measured by response_head_size) against the
// key that was sent: status 101, "Upgrade: websocket", "Connection" with
// "upgrade", and the accept value.
Result<void> check_response(std::string_view head, std::string_view key);

// Canonical reason phrase of an HTTP status ("Unauthorized").
const char* http_reason(unsigned status);

}  // namespace tovra::ws
