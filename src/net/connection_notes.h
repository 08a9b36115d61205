#pragma once

// Small decisions of the connect loop, kept apart from the I/O so that they
// can be checked on their own: what to tell the user when the server ends
// the session, which failures a retry cannot mend (and what to do about
// them). (When a quiet server counts as gone is in liveness.h.)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// The line for an ordinary close by the server: the code, what it means and
// the server's reason (control characters escaped), e.g.
// "Server closed the connection: 1001 going away (\"maintenance\")".
std::string describe_server_close(std::optional<std::uint16_t> code, std::string_view reason);

// The failure text for an upgrade the server answered with `status`
// (`reason` its standard phrase) instead of switching protocols:
// "HTTP error: 401 Unauthorized". For a redirect, where the server points
// follows, from the Location header of `response_head` (the status line and
// header lines, without the blank line), quoted and escaped, at most 200
// bytes of it: "HTTP error: 302 Found (to \"https://login.example.com/\")".
std::string http_error_text(unsigned status, std::string_view reason,
                            std::string_view response_head);

// The kinds of failure that retrying will not mend by itself.
enum class FailureKind {
  kRefusedToken,
  kNoEndpoint,
  kScheme,
  kUntrustedCertificate,
  kCertificateName,
  kInvalidUrl,
  kPlainToTls,
  kTlsToPlain,
  kRedirect,
};

struct FailureHint {
  FailureKind kind;
  std::string text;
};

// A hint for the failure whose display text is `error` ("connection error:
// dial failed: HTTP error: 401 Unauthorized") when dialling a URL of the
// scheme `scheme` ("ws", "wss"; empty when it did not parse), or nothing for
// failures that may pass (a refused connection, a dropped link).
std::optional<FailureHint> failure_hint(std::string_view error, std::string_view scheme = {});

// "40s", "1.5s": a duration for a message.
std::string seconds_text(std::chrono::steady_clock::duration d);

}  // namespace tovra
