/*
 * Converts Time to and from nanosecond counts, clock time points and RFC 3339 text. The instant is
 * held as seconds rounded down plus a nanosecond part that is not negative, and the offset matters
 * only for writing.
 */
#include "ostrel/time.h"

#include <ctime>

#include "base/time_text.h"

namespace ostrel {

namespace {

// Division in C++ truncates toward zero, so an inexact quotient with differing signs is lowered by
// one: -1 / 1000000000 gives 0, then -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

base::RFC3339Time AsText(const Time& t) {
  return base::RFC3339Time{t.unix_seconds, t.nanos, t.offset_seconds};
}

}  // namespace

Time Time::FromTimePoint(TimePoint tp, int32_t offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t = FromUnixNanos(ns);
  t.offset_seconds = offset_seconds;
  return t;
}

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.unix_seconds = FloorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1000000000);
  t.offset_seconds = 0;
  return t;
}

Time Time::Now() {
  return FromTimePoint(std::chrono::system_clock::now());
}

Time Time::NowLocal() {
  Time t = Now();
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
  std::tm tm{};
  // The offset is the one in force at this instant, daylight saving included. If the lookup fails,
  // it stays 0.
  if (localtime_r(&secs, &tm) != nullptr) t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

TimePoint Time::ToTimePoint() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(UnixNanos())));
}

int64_t Time::UnixNanos() const {
  // The limit is 9223372035 seconds, which leaves room for adding nanos. The zero time lies below
  // the range and gives INT64_MIN.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  if (unix_seconds > kMaxSeconds) return INT64_MAX;
  if (unix_seconds < -kMaxSeconds) return INT64_MIN;
  return unix_seconds * 1000000000 + nanos;
}

std::string FormatRFC3339(const Time& t) {
  return base::FormatRFC3339(AsText(t));
}
std::string FormatRFC3339Seconds(const Time& t) {
  return base::FormatRFC3339(AsText(t), 0);
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  ASSIGN_OR_RETURN(base::RFC3339Time parsed, base::ParseRFC3339(s));
  Time t;
  t.unix_seconds = parsed.unix_seconds;
  t.nanos = parsed.nanos;
  t.offset_seconds = parsed.offset_seconds;
  return t;
}

}  // namespace ostrel
