/*
 * Checks the text chosen for durations across the unit boundaries, and that ParseDuration reads
 * signs, fractions and joined units while refusing malformed text.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(DurationText, TheLargestUnitThatKeepsAWholePart) {
  // The cases include zero minutes kept between hours and seconds, a fraction with leading zeros,
  // and INT64_MIN, whose magnitude does not fit in int64_t.
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(999), "999ns"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(1500), "1.5s"},
      {minutes(9) + milliseconds(58500), "9m58.5s"},
      {hours(2) + seconds(3), "2h0m3s"},
      {hours(1) + milliseconds(500), "1h0m0.5s"},
      {minutes(2) + seconds(3), "2m3s"},
      {milliseconds(-4250), "-4.25s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {-seconds(2), "-2s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(DurationText(d), text) << d.count();
}

TEST(ParseDuration, NumbersWithUnits) {
  nanoseconds d;
  ASSERT_TRUE(ParseDuration("1m30s", d));
  EXPECT_EQ(d, seconds(90));
  ASSERT_TRUE(ParseDuration("1.5h", d));
  EXPECT_EQ(d, minutes(90));
  ASSERT_TRUE(ParseDuration("-250ms", d));
  EXPECT_EQ(d, milliseconds(-250));
  // In order: empty, no unit, unknown unit, no number, and a point without digits.
  for (const char* bad : {"", "10", "1x", "h", "."}) EXPECT_FALSE(ParseDuration(bad, d)) << bad;
}

}  // namespace
}  // namespace base
