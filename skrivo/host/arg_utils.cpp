/*
 * Reads optional text and date-times out of script arguments. Date texts go through fixed-position
 * parsers: the day first, then the clock, fraction and zone, each step rejecting the text as soon
 * as it does not fit. Numbers are range-checked before they become time points.
 */
#include "skrivo/host/arg_utils.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace skrivo {
namespace {

// Reads exactly n decimal digits at pos; signs and spaces fail. The length check makes short input
// safe to pass, and out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// YYYY-MM-DD at the start of s, checked as a real calendar day.
bool ParseDate(std::string_view s, std::chrono::sys_days& day) {
  int y, m, d;
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return false;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Rejects days the calendar lacks: 2023-02-29 has valid digits but fails here.
  if (!ymd.ok()) return false;
  day = std::chrono::sys_days(ymd);
  return true;
}

// HH:MM:SS at pos.
bool ParseClock(std::string_view s, size_t pos, std::chrono::seconds& out) {
  int h, m, sec;
  if (!Digits(s, pos, 2, h) || pos + 8 > s.size() || s[pos + 2] != ':' || !Digits(s, pos + 3, 2, m) ||
      s[pos + 5] != ':' || !Digits(s, pos + 6, 2, sec))
    return false;
  if (h > 23 || m > 59 || sec > 59) return false;
  out = std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
  return true;
}

std::optional<TimePoint> ParseTimeText(std::string_view s) {
  using namespace std::chrono;
  sys_days day;
  if (!ParseDate(s, day)) return std::nullopt;
  if (s.size() == 10) return TimePoint(day);
  seconds clock;
  // The clock fills positions 11 to 18, hence the minimum of 19 characters. The separator at
  // position 10 is checked below, where it decides which endings are allowed.
  if (s.size() < 19 || !ParseClock(s, 11, clock)) return std::nullopt;
  TimePoint t = TimePoint(day) + clock;
  if (s[10] == ' ') {
    if (s.size() == 19) return t;  // no zone: UTC
    return std::nullopt;
  }
  if (s[10] != 'T') return std::nullopt;
  if (s.size() == 19) return t;  // no zone: UTC
  size_t pos = 19;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t frac = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but ignored, which keeps frac below one second in
      // nanoseconds.
      if (digits < 9) frac = frac * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (digits < 9) frac *= 10, ++digits;
    // The cast drops what is finer than a microsecond: ".1234567" is padded to 123456700 ns and
    // adds 123456 microseconds.
    t += duration_cast<TimePoint::duration>(nanoseconds(frac));
  }
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") return t;
  int zh, zm;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, zh) || zone[3] != ':' ||
      !Digits(zone, 4, 2, zm) || zh > 23 || zm > 59)
    return std::nullopt;
  auto offset = hours(zh) + minutes(zm);
  // The text holds local time, so a positive offset is subtracted: 2024-03-01T01:30:00+02:00
  // becomes 2024-02-29 23:30 UTC.
  return zone[0] == '+' ? t - offset : t + offset;
}

// A number of milliseconds is a date as far as a script Date reaches (8.64e15 either side of
// the epoch, some 275,000 years).
constexpr int64_t kMaxMillis = 8'640'000'000'000'000;

}  // namespace

std::string optionalString(Args& args, size_t index) {
  if (index >= args.Count() || args.IsNullish(index)) return "";
  return args.Text(index);
}

std::optional<TimePoint> asTime(const HostValue& value) {
  using namespace std::chrono;
  if (value.IsNullish()) return std::nullopt;
  if (value.IsTime()) return value.AsTime();
  if (value.IsFloat()) {
    double d = value.AsFloat();
    // This must precede the integer cast, which is undefined for NaN or huge values. At the limit
    // the result is 8.64e18 microseconds, still within 64 bits.
    if (!std::isfinite(d) || std::fabs(d) > kMaxMillis) return std::nullopt;
    return TimePoint(milliseconds(static_cast<int64_t>(std::trunc(d))));
  }
  if (value.IsInt()) {
    if (value.AsInt() > kMaxMillis || value.AsInt() < -kMaxMillis) return std::nullopt;
    return TimePoint(milliseconds(value.AsInt()));
  }
  if (value.IsText()) return ParseTimeText(value.AsText());
  return std::nullopt;
}

}  // namespace skrivo
