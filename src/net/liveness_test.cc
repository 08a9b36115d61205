#include "net/liveness.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using namespace std::chrono_literals;
using Clock = LinkState::Clock;

TEST(Liveness, APingIsOwedFromWhenItWasDueWrittenOrNot) {
  const Clock::time_point t0{};
  const auto limit = 40s;
  struct Case {
    const char* what;
    std::optional<Clock::duration> due;      // after t0
    std::optional<Clock::duration> writing;  // since, after t0
    Clock::duration arrival;                 // after t0
    std::size_t waiting;
    Clock::duration now;  // after t0
    bool lost;
  };
  const Case cases[] = {
      {"no ping yet", std::nullopt, std::nullopt, 0s, 0, 100s, false},
      {"owed, not for long", 10s, std::nullopt, 0s, 0, 49s, false},
      {"owed for the limit", 10s, std::nullopt, 0s, 0, 50s, true},
      {"answered", 10s, std::nullopt, 11s, 0, 90s, false},
      {"answer may be unread", 10s, std::nullopt, 0s, 5, 90s, false},
      {"writes stuck, data arriving", std::nullopt, 5s, 60s, 0, 45s, true},
      {"a write under way, not for long", std::nullopt, 5s, 0s, 0, 44s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkState link;
    if (c.due) link.ping_due = t0 + *c.due;
    if (c.writing) link.writing_since = t0 + *c.writing;
    EXPECT_EQ(link_lost(link, t0 + c.arrival, c.waiting, t0 + c.now, limit), c.lost);
  }
}

TEST(Liveness, AnOwedPingKeepsItsTime) {
  const Clock::time_point t0{};
  LinkState link;
  ping_due(link, t0, t0 + 20s);
  ping_due(link, t0, t0 + 40s);  // nothing arrived: the first is still owed
  EXPECT_EQ(link.ping_due, t0 + 20s);
  ping_due(link, t0 + 41s, t0 + 60s);
  EXPECT_EQ(link.ping_due, t0 + 60s);
}

}  // namespace
}  // namespace tovra
