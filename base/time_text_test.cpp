/*
 * Checks the RFC 3339 writer and parser against fixed texts and second counts. The cases sit where
 * the arithmetic can slip: fractions that vanish when cut, offsets that move the date, instants
 * before 1970 and years outside the clock's range. Valid texts go through the parser and back
 * through the writer, and malformed ones must fail with the exact message.
 */
#include "base/time_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

SysTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

TEST(RFC3339, FractionCutToTheDigitsAskedAndTrimmed) {
  struct Case {
    SysTime t;
    int digits;
    seconds offset;
    const char* want;
  };
  // The later rows cross boundaries: +02:00 moves 23:30 into the next day, -05:30 moves 00:15 back
  // into the old year, and half a second before 1970 is stored as second -1 plus 500000000 ns.
  const Case cases[] = {
      {At(2025, 3, 4, 17, 5, 9), 9, seconds(0), "2025-03-04T17:05:09Z"},
      {At(2025, 3, 4, 17, 5, 9, nanoseconds(42000000)), 3, seconds(0), "2025-03-04T17:05:09.042Z"},
      {At(2025, 3, 4, 17, 5, 9, nanoseconds(120000000)), 3, seconds(0), "2025-03-04T17:05:09.12Z"},
      {At(2025, 3, 4, 17, 5, 9, nanoseconds(999999999)), 3, seconds(0), "2025-03-04T17:05:09.999Z"},
      {At(2025, 3, 4, 17, 5, 9, nanoseconds(500)), 3, seconds(0), "2025-03-04T17:05:09Z"},
      {At(2025, 3, 4, 17, 5, 9, nanoseconds(123456789)), 9, seconds(0), "2025-03-04T17:05:09.123456789Z"},
      {At(2025, 3, 4, 17, 5, 9, nanoseconds(1)), 0, seconds(0), "2025-03-04T17:05:09Z"},
      {At(2025, 3, 4, 23, 30, 0), 9, hours(2), "2025-03-05T01:30:00+02:00"},
      {At(2025, 1, 1, 0, 15, 0), 9, -minutes(330), "2024-12-31T18:45:00-05:30"},
      {At(1969, 12, 31, 23, 59, 59, nanoseconds(500000000)), 9, seconds(0), "1969-12-31T23:59:59.5Z"},
      {At(2024, 2, 29, 12, 0, 0), 9, seconds(0), "2024-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.digits, c.offset), c.want);
}

TEST(RFC3339, InstantsBeyondTheClockKeepTheirOffset) {
  const RFC3339Time zero{-62135596800, 0, 0};
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  // The seconds are UTC, 22:59:59 on the last day; the 3600 of offset bring the text to 23:59:59.
  EXPECT_EQ(FormatRFC3339(RFC3339Time{253402297199, 5, 3600}), "9999-12-31T23:59:59.000000005+01:00");
  EXPECT_EQ(FormatRFC3339(RFC3339Time{1704067200, 500000000, 7200}, 0), "2024-01-01T02:00:00+02:00");
}

// A coarser time point reaches years the clock's nanoseconds cannot hold.
TEST(RFC3339, CoarserTimePointsReachBeyondTheClock) {
  const sys_time<microseconds> first = sys_days{year{1} / January / 1};
  EXPECT_EQ(FormatRFC3339(first), "0001-01-01T00:00:00Z");
  // Flooring to whole seconds keeps the nanoseconds positive: one microsecond before year 1 is the
  // previous second plus 999999000 ns.
  EXPECT_EQ(FormatRFC3339(first - microseconds(1), 6), "0000-12-31T23:59:59.999999Z");
  EXPECT_EQ(FormatRFC3339(sys_days{year{9999} / December / 31} + hours(22) + microseconds(5), 9, hours(1)),
            "9999-12-31T23:00:00.000005+01:00");
  std::string out = "at ";
  // Text already in the string must stay in front of the appended time.
  AppendRFC3339(out, sys_seconds{sys_days{year{3000} / March / 1}}, 3);
  EXPECT_EQ(out, "at 3000-03-01T00:00:00Z");
}

TEST(RFC3339, ParseReadsWhatFormatWritesAndRefusesTheRest) {
  // These come back unchanged because they are in the writer's own form: capital T and Z, no
  // trailing zeros in the fraction.
  for (const char* text : {"2024-01-01T02:00:00+02:00", "0001-01-01T00:00:00Z",
                           "2024-02-29T12:00:00.123456789Z", "1969-12-31T23:59:59.5-05:30"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
  // The tenth fraction digit is dropped, so the 1 at the end leaves nanos at exactly 500000000.
  auto lower = ParseRFC3339("2024-01-01t10:00:00.5000000001z");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->unix_seconds, 1704103200);
  EXPECT_EQ(lower->nanos, 500000000);
  // Each text breaks a rule of the parser, such as a missing zone, a date not in the calendar, a
  // point without digits, a one-digit offset hour or text after the zone.
  for (const char* bad :
       {"", "2024-01-01", "2024-01-01T10:00:00", "2024-13-01T10:00:00Z", "2024-02-30T10:00:00Z",
        "2024-01-01T24:00:00Z", "2024-01-01T10:00:00.Z", "2024-01-01T10:00:00+2:00",
        "2024-01-01T10:00:00+24:00", "2024-01-01T10:00:00Zx", "2024-01-01 10:00:00Z"}) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(), fmt::format("cannot parse \"{}\" as an RFC 3339 time", bad));
  }
}

}  // namespace
}  // namespace base
