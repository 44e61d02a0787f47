// The stamp at the start of every diagnostic line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/log.h"

namespace {

TEST(Timestamp, TruncatesMillisecondsAndPadsFields) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    time_t seconds;
    long nanoseconds;
    const char* stamp;
  } cases[] = {
      {13 * 3600 + 5 * 60 + 5, 999999999, "13:05:05.999"},  // never rounded into the next second
      {0, 0, "00:00:00.000"},
      {86399, 1000000, "23:59:59.001"},
      {86400 * 365 + 9 * 3600 + 7, 42000000, "09:00:07.042"},
  };
  for (const Case& c : cases) {
    char buffer[vorkel::log::kStampBufferSize];
    vorkel::log::FormatTimestamp(timespec{c.seconds, c.nanoseconds}, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.stamp) << c.seconds << "." << c.nanoseconds;
  }
}

TEST(Timestamp, ClockReadingHasTheStampShape) {
  char buffer[vorkel::log::kStampBufferSize];
  get_timestamp(buffer, sizeof buffer);
  const std::string stamp = buffer;
  ASSERT_EQ(stamp.size(), 12u);
  EXPECT_EQ(stamp[2], ':');
  EXPECT_EQ(stamp[5], ':');
  EXPECT_EQ(stamp[8], '.');
}

}  // namespace
