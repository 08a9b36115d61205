#include "platform/linux/input_pacer.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using std::chrono::milliseconds;

TEST(InputPacer, ABurstThenTheRate) {
  InputPacer p(1000, 32);  // a unit a millisecond
  const auto t0 = InputPacer::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(p.allowed(t0), 32u);
  p.spend(32, t0);
  EXPECT_EQ(p.allowed(t0), 0u);
  EXPECT_EQ(p.wait_for(32, t0), milliseconds(32));
  EXPECT_EQ(p.wait_for(8, t0), milliseconds(8));
  EXPECT_EQ(p.allowed(t0 + milliseconds(10)), 10u);
  // Sending as soon as allowed never gets ahead of the rate: 1,000 units
  // take a second less the first burst.
  auto now = t0 + milliseconds(32);
  std::size_t sent = 0;
  while (sent < 1000) {
    now += p.wait_for(16, now);
    const std::size_t n = p.allowed(now);
    ASSERT_GE(n, 16u);
    p.spend(n, now);
    sent += n;
  }
  EXPECT_GE(now - t0, milliseconds(1000));
  EXPECT_LE(now - t0, milliseconds(1032));
  // Idle time is not saved up beyond one burst.
  EXPECT_EQ(p.allowed(now + std::chrono::seconds(10)), 32u);
}

TEST(InputPacer, AnIndivisibleUnitLargerThanTheRoomWaits) {
  InputPacer p(100, 4);
  const auto t0 = InputPacer::Clock::time_point{} + std::chrono::hours(1);
  p.spend(10, t0);  // over the burst
  EXPECT_EQ(p.allowed(t0), 0u);
  EXPECT_EQ(p.wait_for(4, t0), milliseconds(100));
  EXPECT_EQ(p.wait_for(1, t0), milliseconds(70));
}

}  // namespace
}  // namespace tovra
