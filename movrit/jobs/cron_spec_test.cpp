/*
 * Checks ParseSchedule and the Next of the schedules it returns, with the starting moment and the
 * expected one both written as UTC text. Two tables cover accepted specs and the exact error texts
 * of refused ones; the tests after them cover zones and clock changes. UTC and Text convert
 * between text and SysTime, so a failure prints readable times.
 */
#include "movrit/jobs/cron_spec.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace movrit::jobs {
namespace {

using namespace std::chrono;

// "2024-03-09 10:00:00" read in UTC.
SysTime UTC(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // EXPECT and not ASSERT: gtest's fatal checks need a function that returns void.
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6) << text;
  return date::sys_days{date::year{y} / mo / d} + hours(h) + minutes(mi) + seconds(sec);
}

std::string Text(std::optional<SysTime> t) {
  if (!t) return "never";
  // Cut to whole seconds, since %S would otherwise print the clock's fractions too.
  return date::format("%Y-%m-%d %H:%M:%S", floor<seconds>(*t));
}

const date::time_zone* Zone(const char* name) {
  return date::locate_zone(name);
}

// Each row asks for one activation. "5-10/2" allows minutes 5, 7 and 9, so 03:07 gives 03:09.
// 09:00 in Tokyo is 00:00 UTC, the starting moment itself, so the answer is a day later. Midnight
// in New York in May is 04:00 UTC.
TEST(CronSpecTest, NextActivations) {
  struct Case {
    const char* spec;
    const char* from;  // UTC
    const char* next;  // UTC
  } cases[] = {
      {"* * * * *", "2024-05-01 10:00:30", "2024-05-01 10:01:00"},
      {"* * * * *", "2024-05-01 10:00:00", "2024-05-01 10:01:00"},  // strictly after
      {"*/15 * * * *", "2024-05-01 10:16:00", "2024-05-01 10:30:00"},
      {"5-10/2 3 * * *", "2024-05-01 03:07:00", "2024-05-01 03:09:00"},
      {"0 12 * * mon-fri", "2024-05-04 13:00:00", "2024-05-06 12:00:00"},  // Saturday to Monday
      {"0 0 * * 7", "2024-05-01 00:00:00", "2024-05-05 00:00:00"},         // 7 is Sunday
      {"0 0 1,15 * *", "2024-05-02 00:00:00", "2024-05-15 00:00:00"},
      {"0 0 13 * 5", "2024-05-01 00:00:00", "2024-05-03 00:00:00"},  // both days restricted: either
      {"0 0 * JAN,jul ?", "2024-05-01 00:00:00", "2024-07-01 00:00:00"},
      {"0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 30 2 *", "2024-03-01 00:00:00", "never"},
      {"30 8 1/10 * *", "2024-05-02 00:00:00", "2024-05-11 08:30:00"},
      {"@hourly", "2024-05-01 10:59:59", "2024-05-01 11:00:00"},
      {"@daily", "2024-05-01 10:00:00", "2024-05-02 00:00:00"},
      {"@midnight", "2024-05-01 10:00:00", "2024-05-02 00:00:00"},
      {"@weekly", "2024-05-01 10:00:00", "2024-05-05 00:00:00"},
      {"@monthly", "2024-05-01 10:00:00", "2024-06-01 00:00:00"},
      {"@yearly", "2024-05-01 10:00:00", "2025-01-01 00:00:00"},
      {"@annually", "2024-05-01 10:00:00", "2025-01-01 00:00:00"},
      {"@every 90s", "2024-05-01 10:00:00", "2024-05-01 10:01:30"},
      {"@every 1m", "2024-05-01 10:00:00", "2024-05-01 10:01:00"},
      {"@every 1h30m", "2024-05-01 10:00:00", "2024-05-01 11:30:00"},
      {"@every 500ms", "2024-05-01 10:00:00", "2024-05-01 10:00:01"},  // at least a second
      {"TZ=Asia/Tokyo 0 9 * * *", "2024-05-01 00:00:00", "2024-05-02 00:00:00"},
      {"CRON_TZ=America/New_York 0 9 * * *", "2024-05-01 00:00:00", "2024-05-01 13:00:00"},
      {"TZ=America/New_York @daily", "2024-05-01 00:00:00", "2024-05-01 04:00:00"},
      {"  0 9 * * *  ", "2024-05-01 00:00:00", "2024-05-01 09:00:00"},
  };
  for (const Case& c : cases) {
    // UTC as the local zone makes specs without a prefix independent of the machine's TZ.
    auto s = ParseSchedule(c.spec, Zone("UTC"));
    ASSERT_TRUE(s.has_value()) << c.spec << ": " << s.error().message();
    EXPECT_EQ(Text((*s)->Next(UTC(c.from))), c.next) << c.spec << " from " << c.from;
  }
}

// The texts are compared whole, so a reworded message must be changed here too. An error inside a
// field starts with the field's name; errors about the zone, a descriptor or the number of fields
// do not.
TEST(CronSpecTest, InvalidSpecsAreRefusedWithTheReason) {
  struct Case {
    const char* spec;
    const char* error;
  } cases[] = {
      {"", "empty spec string"},
      {"61 * * * *", "minute: end of range (61) above maximum (59): 61"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6: 0 0 * * * *"},  // no seconds field
      {"* * *", "expected exactly 5 fields, found 3: * * *"},
      {"0 24 * * *", "hour: end of range (24) above maximum (23): 24"},
      {"0 0 0 * *", "day of month: beginning of range (0) below minimum (1): 0"},
      {"0 0 * 13 *", "month: end of range (13) above maximum (12): 13"},
      {"0 0 * * 8", "day of week: end of range (8) above maximum (7): 8"},
      {"5-1 * * * *", "minute: beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "minute: step of range should be a positive number: */0"},
      {"a * * * *", "minute: failed to parse int from \"a\""},
      {"1-2-3 * * * *", "minute: too many hyphens: 1-2-3"},
      {"? * * * *", "minute: failed to parse int from \"?\""},  // "?" only in the day fields
      {"@every", "unrecognized descriptor: @every"},
      {"@every soon", "failed to parse duration @every soon"},
      {"@every -5s", "@every needs a positive duration: -5s"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"TZ=Mars/Olympus 0 0 * * *", "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"TZ=UTC", "missing spec after time zone: TZ=UTC"},
  };
  for (const Case& c : cases) {
    auto s = ParseSchedule(c.spec, Zone("UTC"));
    // Fatal, because error() is read next and needs a refused spec.
    ASSERT_FALSE(s.has_value()) << c.spec;
    EXPECT_EQ(s.error().message(), c.error) << c.spec;
  }
}

// Berlin leaves winter time on 31 March 2024 (02:00 becomes 03:00) and returns on 27 October
// 2024 (03:00 becomes 02:00 again).
TEST(CronSpecTest, ZonePrefixFollowsDaylightSavingChanges) {
  auto daily = ParseSchedule("TZ=Europe/Berlin 30 6 * * *");
  ASSERT_TRUE(daily.has_value());
  // 06:00 UTC is 07:00 in winter time, past that day's 06:30. The answer falls on the day of the
  // change, when Berlin is already two hours ahead of UTC.
  EXPECT_EQ(Text((*daily)->Next(UTC("2024-03-30 06:00:00"))), "2024-03-31 04:30:00");  // 06:30 CEST
  // Starting at an activation itself must give the following day.
  EXPECT_EQ(Text((*daily)->Next(UTC("2024-03-31 04:30:00"))), "2024-04-01 04:30:00");
  EXPECT_EQ(Text((*daily)->Next(UTC("2024-03-29 06:00:00"))), "2024-03-30 05:30:00");  // 06:30 CET

  // 02:30 does not exist on the spring day: it runs when the clock jumps.
  auto skipped = ParseSchedule("CRON_TZ=Europe/Berlin 30 2 * * *");
  ASSERT_TRUE(skipped.has_value());
  // 01:00 UTC is the instant at which 02:00 becomes 03:00.
  EXPECT_EQ(Text((*skipped)->Next(UTC("2024-03-30 12:00:00"))), "2024-03-31 01:00:00");
  // At 01:00 UTC the civil time is already 03:00, so 02:30 is behind and the day gets no second
  // run.
  EXPECT_EQ(Text((*skipped)->Next(UTC("2024-03-31 01:00:00"))), "2024-04-01 00:30:00");

  // 02:30 comes twice on the autumn day: it runs once, at the first.
  EXPECT_EQ(Text((*skipped)->Next(UTC("2024-10-26 12:00:00"))), "2024-10-27 00:30:00");
  // The second 02:30 would be 01:30 UTC on the 27th; the expected run is a day later, in winter
  // time, one hour ahead.
  EXPECT_EQ(Text((*skipped)->Next(UTC("2024-10-27 00:30:00"))), "2024-10-28 01:30:00");
}

TEST(CronSpecTest, WithoutPrefixTheGivenLocalZoneIsUsed) {
  auto s = ParseSchedule("0 9 * * *", Zone("Asia/Kolkata"));
  ASSERT_TRUE(s.has_value());
  // Kolkata is five and a half hours ahead of UTC, so this also covers an offset that is not in
  // whole hours.
  EXPECT_EQ(Text((*s)->Next(UTC("2024-05-01 00:00:00"))), "2024-05-01 03:30:00");
  // The zone itself depends on the machine, so the test asks just for one to exist.
  EXPECT_NE(LocalZone(), nullptr);
}

}  // namespace
}  // namespace movrit::jobs
