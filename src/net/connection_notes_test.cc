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

TEST(FailureHint, OnlyForFailuresARetryCannotMend) {
  struct Case {
    const char* error;
    std::optional<FailureKind> kind;
  } cases[] = {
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
}

TEST(ServerUnresponsive, AnUnansweredPingPastTheLimitWithNothingWaiting) {
  auto t0 = std::chrono::steady_clock::time_point() + seconds(100);
  EXPECT_FALSE(server_unresponsive(std::nullopt, t0 + seconds(500), seconds(40), 0));
  EXPECT_FALSE(server_unresponsive(t0, t0 + seconds(39), seconds(40), 0));
  EXPECT_TRUE(server_unresponsive(t0, t0 + seconds(40), seconds(40), 0));
  // bytes have come and wait to be read: the runner is busy, the server is not gone
  EXPECT_FALSE(server_unresponsive(t0, t0 + seconds(90), seconds(40), 1));
}

TEST(SecondsText, WholeAndFractional) {
  EXPECT_EQ(seconds_text(seconds(40)), "40s");
  EXPECT_EQ(seconds_text(milliseconds(600)), "0.6s");
  EXPECT_EQ(seconds_text(milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace tovra
