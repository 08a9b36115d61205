#include "net/connect_loop.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using What = Said::What;

AttemptEnd failed(ClientError::Kind kind, std::string text) {
  return AttemptEnd{tl::unexpected(ClientError{kind, std::move(text)}), {}};
}

std::string status_name(const std::optional<RunnerStatus>& s) {
  if (!s) return "-";
  if (std::holds_alternative<status::Replaced>(*s)) return "replaced";
  if (auto* d = std::get_if<status::Disconnected>(&*s)) return "disconnected: " + d->error;
  return "other";
}

TEST(AfterAttempt, EachEndAndWhatFollows) {
  const std::string k401 = "dial failed: HTTP error: 401 Unauthorized";
  const std::string kRefused = "dial failed: IO error: Connection refused (os error 111)";
  struct Case {
    std::string name;
    AttemptEnd attempt;
    bool shutdown;
    std::string status;
    std::vector<Said> say;
    std::optional<SessionEnd> end;
  } cases[] = {
      {"stopped by the user", AttemptEnd{}, true, "-", {}, SessionEnd::kStopped},
      {"closed by the server",
       AttemptEnd{{}, "Server closed the connection: 1001 going away"},
       false,
       "-",
       {{What::kServerClosed, "Server closed the connection: 1001 going away"}},
       SessionEnd::kServerClosed},
      {"replaced, even while stopping",
       failed(ClientError::Kind::kReplaced, ""),
       true,
       "replaced",
       {{What::kReplaced, ""}},
       SessionEnd::kReplaced},
      {"lost: try again",
       failed(ClientError::Kind::kRead, "connection closed"),
       false,
       "disconnected: read error: connection closed",
       {{What::kConnectionLost, "read error: connection closed"}, {What::kReconnecting, ""}},
       std::nullopt},
      {"lost while stopping: no new attempt",
       failed(ClientError::Kind::kConnection, kRefused),
       true,
       "disconnected: connection error: " + kRefused,
       {{What::kConnectionLost, "connection error: " + kRefused}},
       SessionEnd::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<FailureKind> hinted;
    auto next = after_attempt(c.attempt, c.shutdown, "wss", hinted);
    EXPECT_EQ(status_name(next.status), c.status);
    EXPECT_EQ(next.say, c.say);
    EXPECT_EQ(next.end, c.end);
  }
}

TEST(AfterAttempt, AHintIsGivenOnceASession) {
  std::set<FailureKind> hinted;
  auto refused =
      failed(ClientError::Kind::kConnection, "dial failed: HTTP error: 401 Unauthorized");
  auto first = after_attempt(refused, false, "wss", hinted);
  ASSERT_EQ(first.say.size(), 3u);
  EXPECT_EQ(first.say[1].what, What::kHint);
  EXPECT_FALSE(first.end);
  auto again = after_attempt(refused, false, "wss", hinted);
  EXPECT_EQ(again.say, (std::vector<Said>{first.say[0], first.say[2]}));
}

}  // namespace
}  // namespace tovra
