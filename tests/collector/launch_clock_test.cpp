// The launch clock: the cores' counter readings turned into nanoseconds and wall-clock time.
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "collector/launch_clock.h"

namespace {

// Counter readings from cores that disagree by a few ticks: a reading just before the clock's
// origin, and a duration that comes out a few ticks below zero, stay a few nanoseconds.
TEST(LaunchClockTest, ReadingsJustBelowTheOriginStaySmall) {
  const uint64_t before = vorkel::collect::Ticks();
  vorkel::collect::TickClock clock;
  clock.Calibrate();
  const int64_t few_below_zero = clock.ToNs(static_cast<uint64_t>(-5));
  EXPECT_LE(few_below_zero, 0);
  EXPECT_GT(few_below_zero, -1000);
  const int64_t wall = clock.ToWallNs(before);
  EXPECT_LT(std::llabs(wall - vorkel::collect::WallClockNs()), int64_t{1000000000});
}

}  // namespace
