#include "base/time_text.h"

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

}  // namespace
}  // namespace base
