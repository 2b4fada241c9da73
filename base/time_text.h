// RFC 3339 time text, the one form every package writes instants in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// An instant as whole seconds since the epoch and nanoseconds (0 to 999999999), with the zone
// offset its text carries; it reaches instants beyond the clock's range (the years 1 to 9999).
struct RFC3339Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC
};

// Such an instant from a time point of any precision (the clock's nanoseconds, or a coarser
// count that reaches further) seen at utc_offset.
template <typename Duration>
RFC3339Time ToRFC3339Time(std::chrono::sys_time<Duration> t,
                          std::chrono::seconds utc_offset = std::chrono::seconds(0)) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return {secs.time_since_epoch().count(),
          static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count()),
          static_cast<int32_t>(utc_offset.count())};
}

// Appends "2006-01-02T15:04:05.999999999Z" for t: the fraction keeps at most
// max_fraction_digits digits (cut, not rounded), loses its trailing zeros and is left out when
// nothing remains; the zone is "Z" at offset zero, otherwise "+hh:mm" or "-hh:mm".
void AppendRFC3339(std::string& out, const RFC3339Time& t, int max_fraction_digits = 9);
[[nodiscard]] std::string FormatRFC3339(const RFC3339Time& t, int max_fraction_digits = 9);

// The same for a time point of any precision seen at utc_offset.
template <typename Duration>
void AppendRFC3339(std::string& out, std::chrono::sys_time<Duration> t, int max_fraction_digits = 9,
                   std::chrono::seconds utc_offset = std::chrono::seconds(0)) {
  AppendRFC3339(out, ToRFC3339Time(t, utc_offset), max_fraction_digits);
}
template <typename Duration>
[[nodiscard]] std::string FormatRFC3339(std::chrono::sys_time<Duration> t, int max_fraction_digits = 9,
                                        std::chrono::seconds utc_offset = std::chrono::seconds(0)) {
  return FormatRFC3339(ToRFC3339Time(t, utc_offset), max_fraction_digits);
}

// Reads "2006-01-02T15:04:05", an optional fraction of any length and "Z" or "+hh:mm"/"-hh:mm"
// (T and Z in either case); the offset is kept. Fails with "cannot parse \"<text>\" as an
// RFC 3339 time".
[[nodiscard]] Result<RFC3339Time> ParseRFC3339(std::string_view text);

}  // namespace base
