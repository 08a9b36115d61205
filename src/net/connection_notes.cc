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

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the first header line named `name`, or nothing.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t eol = head.find("\r\n");
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim_blanks(line.substr(0, colon)), name)) {
      return trim_blanks(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

constexpr std::size_t kMaxLocationShown = 200;

constexpr std::string_view kExampleUrl = "wss://tovra.example.com/tovra/ws/v1/runner";
constexpr std::string_view kExampleUrlWithPort = "wss://tovra.example.com:8443/tovra/ws/v1/runner";

// "HTTP error: 3xx ": the server answered the upgrade with a redirect.
bool is_redirect(std::string_view error) {
  auto at = error.find("HTTP error: 3");
  if (at == std::string_view::npos) return false;
  std::string_view code = error.substr(at + 12, 4);
  return code.size() == 4 && code[1] >= '0' && code[1] <= '9' && code[2] >= '0' && code[2] <= '9' &&
         code[3] == ' ';
}

// What OpenSSL says when the peer's first bytes are no TLS record, as when a
// plain HTTP server answers a ClientHello.
bool is_not_tls(std::string_view error) {
  return contains(error, "wrong version number") || contains(error, "packet length too long") ||
         contains(error, "http request") || contains(error, "record layer failure");
}

}  // namespace

std::string http_error_text(unsigned status, std::string_view reason,
                            std::string_view response_head) {
  std::string text = fmt::format("HTTP error: {} {}", status, reason);
  if (status < 300 || status > 399) return text;
  auto location = header_value(response_head, "location");
  if (!location || location->empty()) return text;
  bool cut = location->size() > kMaxLocationShown;
  text += fmt::format(" (to {}{})", debug_quote(location->substr(0, kMaxLocationShown)),
                      cut ? "..." : "");
  return text;
}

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

std::optional<FailureHint> failure_hint(std::string_view error, std::string_view scheme) {
  if (auto at = error.find("invalid URL: "); at != std::string_view::npos) {
    std::string_view why = error.substr(at + 13);
    std::string text =
        "The URL needs a scheme, a host and a path, as in " + std::string(kExampleUrl);
    if (why.rfind("invalid port number", 0) == 0) {
      text = "The port after the host must be a number from 1 to 65535, as in " +
             std::string(kExampleUrlWithPort);
    } else if (why.rfind("relative URL", 0) != 0) {
      text = "Check the URL's host: the URL should look like " + std::string(kExampleUrl);
    }
    return FailureHint{FailureKind::kInvalidUrl, std::move(text)};
  }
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
  if (is_redirect(error)) {
    return FailureHint{FailureKind::kRedirect,
                       "The server sends the runner to another address and the runner does not "
                       "follow it: if that is the runner endpoint, set the URL to it, with ws:// "
                       "or wss://"};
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
  if (scheme == "wss" && contains(error, "TLS error: ") && is_not_tls(error)) {
    return FailureHint{FailureKind::kTlsToPlain,
                       "The server does not speak TLS at this address: for a plain WebSocket "
                       "server, the URL starts with ws://"};
  }
  if (scheme == "ws" && contains(error, "Handshake not finished")) {
    return FailureHint{FailureKind::kPlainToTls,
                       "The server closed the connection without answering the WebSocket "
                       "upgrade: if it expects TLS, the URL starts with wss://"};
  }
  return std::nullopt;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{:g}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace tovra
