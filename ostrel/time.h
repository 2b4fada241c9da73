// Wall-clock times of the database's records: an instant with the zone offset it is written
// in. The zero value is the zero time (January 1 of year 1, 00:00:00 UTC), which stored
// records use for "never".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrel/value.h"

namespace ostrel {

struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0 .. 999999999
  int32_t offset_seconds = 0;  // east of UTC

  static Time FromTimePoint(TimePoint t, int32_t offset_seconds = 0);
  static Time FromUnixNanos(int64_t ns);
  // Now in UTC, and now with the local zone's offset.
  static Time Now();
  static Time NowLocal();

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // The instant; times outside the clock's range (about 1678-2262) are clamped.
  TimePoint ToTimePoint() const;
  int64_t UnixNanos() const;

  // The same instant (zone offsets do not matter).
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
};

// RFC 3339 with up to nine fractional digits (trailing zeros and an empty fraction dropped) and
// the offset ("Z" for a zero offset): "2024-01-02T03:04:05.5+02:00".
std::string FormatRFC3339(const Time& t);
// The same without any fractional digits.
std::string FormatRFC3339Seconds(const Time& t);
// Reads RFC 3339 text with optional fractional seconds; the offset is kept.
base::Result<Time> ParseRFC3339(std::string_view text);

}  // namespace ostrel
