#include "net/liveness.h"

namespace tovra {

bool link_lost(const LinkState& link, LinkState::Clock::time_point last_arrival,
               std::size_t bytes_waiting, LinkState::Clock::time_point now,
               LinkState::Clock::duration limit) {
  if (link.writing_since && now - *link.writing_since >= limit) return true;
  if (!link.ping_due || last_arrival >= *link.ping_due || bytes_waiting > 0) return false;
  return now - *link.ping_due >= limit;
}

void ping_due(LinkState& link, LinkState::Clock::time_point last_arrival,
              LinkState::Clock::time_point now) {
  if (link.ping_due && last_arrival < *link.ping_due) return;  // still owed
  link.ping_due = now;
}

}  // namespace tovra
