// RFC 3339 time text, the one form every package writes instants in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// Appends "2006-01-02T15:04:05.999999999Z" for t seen at utc_offset: the fraction keeps at most
// max_fraction_digits digits (cut, not rounded), loses its trailing zeros and is left out when
// nothing remains; the zone is "Z" at offset zero, otherwise "+hh:mm" or "-hh:mm".
void AppendRFC3339(std::string& out, SysTime t, int max_fraction_digits = 9,
                   std::chrono::seconds utc_offset = std::chrono::seconds(0));
[[nodiscard]] std::string FormatRFC3339(SysTime t, int max_fraction_digits = 9,
                                        std::chrono::seconds utc_offset = std::chrono::seconds(0));

// An instant as whole seconds since the epoch and nanoseconds (0 to 999999999), with the zone
// offset its text carries; it reaches instants beyond the clock's range (the years 1 to 9999).
struct RFC3339Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC
};

// The same text as above for such an instant.
void AppendRFC3339(std::string& out, const RFC3339Time& t, int max_fraction_digits = 9);
[[nodiscard]] std::string FormatRFC3339(const RFC3339Time& t, int max_fraction_digits = 9);
// Reads "2006-01-02T15:04:05", an optional fraction of any length and "Z" or "+hh:mm"/"-hh:mm"
// (T and Z in either case); the offset is kept. Fails with "cannot parse \"<text>\" as an
// RFC 3339 time".
[[nodiscard]] Result<RFC3339Time> ParseRFC3339(std::string_view text);

}  // namespace base
