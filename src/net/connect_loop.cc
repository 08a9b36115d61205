#include "net/connect_loop.h"

#include <fmt/format.h>

namespace tovra {

std::string ClientError::display() const {
  switch (kind) {
    case Kind::kConnection:
      return fmt::format("connection error: {}", text);
    case Kind::kRead:
      return fmt::format("read error: {}", text);
    case Kind::kReplaced:
      break;
  }
  return "replaced by new runner connection";
}

AfterAttempt after_attempt(const AttemptEnd& attempt, bool shutdown, std::string_view scheme,
                           std::set<FailureKind>& hinted) {
  AfterAttempt next;
  if (attempt.outcome) {
    // An orderly end: the shutdown signal, or the server closed.
    if (attempt.server_close) {
      next.say.push_back({Said::What::kServerClosed, *attempt.server_close});
      next.end = SessionEnd::kServerClosed;
    } else {
      next.end = SessionEnd::kStopped;
    }
    return next;
  }
  const ClientError& error = attempt.outcome.error();
  if (error.kind == ClientError::Kind::kReplaced) {
    next.status = status::Replaced{};
    next.say.push_back({Said::What::kReplaced, {}});
    next.end = SessionEnd::kReplaced;
    return next;
  }
  std::string text = error.display();
  next.say.push_back({Said::What::kConnectionLost, text});
  if (auto hint = failure_hint(text, scheme); hint && hinted.insert(hint->kind).second) {
    next.say.push_back({Said::What::kHint, std::move(hint->text)});
  }
  next.status = status::Disconnected{std::move(text)};
  if (shutdown) {
    next.end = SessionEnd::kStopped;
  } else {
    next.say.push_back({Said::What::kReconnecting, {}});
  }
  return next;
}

}  // namespace tovra
