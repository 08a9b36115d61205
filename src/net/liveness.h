#pragma once

// When a connection counts as lost although no error came from it: the
// decision, kept apart from the I/O so that it can be checked on its own.
//
// The runner pings every interval. A ping is owed an answer from the
// moment it was due, whether or not its frame could be written: a server
// that stops reading keeps our pings in our socket, and is as gone as one
// that stops answering. Anything at all that arrives after the ping was
// due answers it. Nothing is owed while bytes that arrived wait unread
// (the runner itself paused reading: the answer may be among them). And a
// write that makes no progress for as long is a lost connection too,
// whatever arrives meanwhile.

#include <chrono>
#include <cstddef>
#include <optional>

namespace tovra {

struct LinkState {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> ping_due;       // the oldest unanswered ping
  std::optional<Clock::time_point> writing_since;  // a write under way since then
};

// True when the connection is to be given up at `now`.
bool link_lost(const LinkState& link, LinkState::Clock::time_point last_arrival,
               std::size_t bytes_waiting, LinkState::Clock::time_point now,
               LinkState::Clock::duration limit);

// The pinger's tick at `now`: a ping is due, unless one still owed keeps
// the older time.
void ping_due(LinkState& link, LinkState::Clock::time_point last_arrival,
              LinkState::Clock::time_point now);

}  // namespace tovra
