#pragma once

namespace tovra {

// Why Client::run returned.
enum class SessionEnd {
  kStopped,       // the shutdown signal: Ctrl-C or a termination request
  kServerClosed,  // a close frame from the server, any code but 4002
  kReplaced,      // close code 4002: another runner took this one's place
};

}  // namespace tovra
