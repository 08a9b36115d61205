#include "net/connection_notes.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ServerClose, CodeMeaningAndEscapedReason) {
  EXPECT_EQ(describe_server_close(1000, ""), "Server closed the connection: 1000 normal closure");
  EXPECT_EQ(describe_server_close(1008, "bad"),
            "Server closed the connection: 1008 policy violation (\"bad\")");
  EXPECT_EQ(describe_server_close(4001, "x"),
            "Server closed the connection: 4001 closed by the service (\"x\")");
  EXPECT_EQ(describe_server_close(3000, ""),
            "Server closed the connection: 3000 closed by the server");
  EXPECT_EQ(describe_server_close(std::nullopt, ""), "Server closed the connection (no close code)");
  // a server cannot write terminal escapes or a second line
  EXPECT_EQ(describe_server_close(1011, "a\nb\x1b[2J"),
            "Server closed the connection: 1011 server error (\"a\\nb\\u{1b}[2J\")");
}

TEST(HttpErrorText, StatusAndWhereARedirectPoints) {
  const char* head =
      "HTTP/1.1 302 Found\r\nServer: x\r\nlocation:  https://login.example.com/a?b=1 \r\nX: y";
  EXPECT_EQ(http_error_text(302, "Found", head),
            "HTTP error: 302 Found (to \"https://login.example.com/a?b=1\")");
  // only a redirect names a Location; a redirect without one names nothing
  EXPECT_EQ(http_error_text(401, "Unauthorized", "HTTP/1.1 401 Unauthorized\r\nLocation: /x"),
            "HTTP error: 401 Unauthorized");
  EXPECT_EQ(http_error_text(301, "Moved Permanently", "HTTP/1.1 301 Moved Permanently"),
            "HTTP error: 301 Moved Permanently");
  EXPECT_EQ(http_error_text(307, "Temporary Redirect", "HTTP/1.1 307 x\r\nLocation:\r\n"),
            "HTTP error: 307 Temporary Redirect");
  // the server's text cannot write escapes or a second line, nor run on
  EXPECT_EQ(
      http_error_text(308, "Permanent Redirect", "HTTP/1.1 308 x\r\nLocation: wss://h/\x1b[2J\"\n"),
      "HTTP error: 308 Permanent Redirect (to \"wss://h/\\u{1b}[2J\\\"\\n\")");
  std::string long_head = "HTTP/1.1 302 Found\r\nLocation: /" + std::string(300, 'a');
  EXPECT_EQ(http_error_text(302, "Found", long_head),
            "HTTP error: 302 Found (to \"/" + std::string(199, 'a') + "\"...)");
}

TEST(FailureHint, OnlyForFailuresARetryCannotMend) {
  struct Case {
    const char* error;
    std::optional<FailureKind> kind;
  } cases[] = {
      {"connection error: invalid URL: relative URL without a base", FailureKind::kInvalidUrl},
      {"connection error: invalid URL: invalid port number", FailureKind::kInvalidUrl},
      {"connection error: invalid URL: empty host", FailureKind::kInvalidUrl},
      {"connection error: dial failed: HTTP error: 302 Found (to \"https://x/\")",
       FailureKind::kRedirect},
      {"connection error: dial failed: HTTP error: 308 Permanent Redirect", FailureKind::kRedirect},
      {"connection error: dial failed: HTTP error: 500 Internal Server Error", std::nullopt},
      {"connection error: dial failed: HTTP error: 401 Unauthorized", FailureKind::kRefusedToken},
      {"connection error: dial failed: HTTP error: 403 Forbidden", FailureKind::kRefusedToken},
      {"connection error: dial failed: HTTP error: 404 Not Found", FailureKind::kNoEndpoint},
      {"connection error: dial failed: URL error: URL scheme not supported", FailureKind::kScheme},
      {"connection error: dial failed: TLS error: certificate verify failed: self-signed "
       "certificate",
       FailureKind::kUntrustedCertificate},
      {"connection error: dial failed: TLS error: certificate verify failed: unable to get local "
       "issuer certificate",
       FailureKind::kUntrustedCertificate},
      {"connection error: dial failed: TLS error: certificate verify failed: hostname mismatch",
       FailureKind::kCertificateName},
      {"connection error: dial failed: HTTP error: 502 Bad Gateway", std::nullopt},
      {"connection error: dial failed: IO error: Connection refused (os error 111)", std::nullopt},
      {"read error: WebSocket protocol error: Connection reset without closing handshake",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto hint = failure_hint(c.error);
    ASSERT_EQ(hint.has_value(), c.kind.has_value()) << c.error;
    if (hint) {
      EXPECT_EQ(hint->kind, *c.kind) << c.error;
    }
  }
  EXPECT_NE(failure_hint("connection error: dial failed: TLS error: certificate verify failed: "
                         "self-signed certificate")
                ->text.find("SSL_CERT_FILE"),
            std::string::npos);
  EXPECT_EQ(failure_hint("connection error: invalid URL: invalid port number")->text,
            "The port after the host must be a number from 1 to 65535, as in "
            "wss://tovra.example.com:8443/tovra/ws/v1/runner");
  EXPECT_EQ(failure_hint("connection error: invalid URL: relative URL without a base")->text,
            "The URL needs a scheme, a host and a path, as in "
            "wss://tovra.example.com/tovra/ws/v1/runner");
}

TEST(FailureHint, TheWrongSchemeForTheServer) {
  struct Case {
    const char* error;
    const char* scheme;
    std::optional<FailureKind> kind;
  } cases[] = {
      // wss:// to a plain server: its HTTP answer is no TLS record
      {"connection error: dial failed: TLS error: wrong version number", "wss",
       FailureKind::kTlsToPlain},
      {"connection error: dial failed: TLS error: packet length too long", "wss",
       FailureKind::kTlsToPlain},
      {"connection error: dial failed: TLS error: wrong version number", "ws", std::nullopt},
      // ws:// to a TLS server: it hangs up on the plain request
      {"connection error: dial failed: WebSocket protocol error: Handshake not finished", "ws",
       FailureKind::kPlainToTls},
      {"connection error: dial failed: WebSocket protocol error: Handshake not finished", "wss",
       std::nullopt},
      {"connection error: dial failed: WebSocket protocol error: Handshake not finished", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.error);
    auto hint = failure_hint(c.error, c.scheme);
    ASSERT_EQ(hint.has_value(), c.kind.has_value());
    if (hint) {
      EXPECT_EQ(hint->kind, *c.kind);
    }
  }
}

TEST(SecondsText, WholeAndFractional) {
  EXPECT_EQ(seconds_text(seconds(40)), "40s");
  EXPECT_EQ(seconds_text(milliseconds(600)), "0.6s");
  EXPECT_EQ(seconds_text(milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace tovra
