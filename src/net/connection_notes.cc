#include "net/connection_notes.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tovra {
namespace {

// What a close code means (RFC 6455 section 7.4 and the IANA registry).
std::string_view close_meaning(std::uint16_t code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1007:
      return "invalid message data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "extension required";
    case 1011:
      return "server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1014:
      return "bad gateway";
    default:
      break;
  }
  if (code >= 4000 && code <= 4999) return "closed by the service";
  if (code >= 3000 && code <= 3999) return "closed by the server";
  return "unknown code";
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string describe_server_close(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string line = "Server closed the connection";
  if (code) {
    line += fmt::format(": {} {}", *code, close_meaning(*code));
  } else {
    line += " (no close code)";
  }
  if (!reason.empty()) line += fmt::format(" ({})", debug_quote(reason));
  return line;
}

std::optional<FailureHint> failure_hint(std::string_view error) {
  if (contains(error, "HTTP error: 401 ") || contains(error, "HTTP error: 403 ")) {
    return FailureHint{FailureKind::kRefusedToken,
                       "The server refused the token: check the runner token (--token, "
                       "TOVRA_RUNNER_TOKEN or the config file)"};
  }
  if (contains(error, "HTTP error: 404 ")) {
    return FailureHint{FailureKind::kNoEndpoint,
                       "The server has nothing at this URL's path: check the URL (for example "
                       "wss://tovra.example.com/tovra/ws/v1/runner)"};
  }
  if (contains(error, "URL error: URL scheme not supported")) {
    return FailureHint{FailureKind::kScheme, "The URL must start with ws:// or wss://"};
  }
  if (contains(error, "TLS error: ") && (contains(error, "hostname mismatch") || contains(error, "IP address mismatch"))) {
    return FailureHint{FailureKind::kCertificateName,
                       "The server's certificate is for another name: check the URL's host"};
  }
  if (contains(error, "TLS error: ") &&
      (contains(error, "self-signed") || contains(error, "self signed") ||
       contains(error, "unable to get local issuer") || contains(error, "unable to get issuer"))) {
    return FailureHint{FailureKind::kUntrustedCertificate,
                       "The server's certificate is not trusted here: for a private certificate "
                       "authority, set SSL_CERT_FILE to its certificate (PEM)"};
  }
  return std::nullopt;
}

bool server_unresponsive(std::optional<std::chrono::steady_clock::time_point> unanswered_since,
                         std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::duration limit, std::size_t bytes_waiting) {
  return unanswered_since && now - *unanswered_since >= limit && bytes_waiting == 0;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{:g}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace tovra
